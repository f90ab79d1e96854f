// Media kinds by file name, the size limit of each kind, and the extensions of the "Media" filter.
//
// Pure functions over their arguments; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kv::media {

// The extensions of the open dialog's one filter "Media", in the order the dialog lists them.
// The kind table below is a separate list: a dropped .avi or .tiff is still classified.
inline constexpr std::array<std::string_view, 21> MEDIA_EXTENSIONS = {
    "mp4", "mov", "m4v", "webm", "mkv", "mp3", "wav", "m4a", "aac", "flac", "png",
    "jpg", "jpeg", "gif", "webp", "pdf", "doc", "docx", "rtf", "txt", "odt"};
inline constexpr const char* kMediaFilterName = "Media";

inline constexpr std::uint64_t kAudioByteLimit = 1073741824ULL;  // 1 GiB
inline constexpr std::uint64_t kOtherByteLimit = 2147483648ULL;  // 2 GiB

inline constexpr const char* kVideoTooLarge = "This video is over 2 GB. The lab seals video up to 2 GB.";
inline constexpr const char* kAudioTooLarge = "This audio is over 1 GB. The lab seals audio up to 1 GB.";
inline constexpr const char* kFileTooLarge =
    "This file is over 2 GB. Split it into parts that still belong to one collection.";

// "video", "audio", "image", "pdf" or "document", from the text after the last '.' of `name`
// (the whole name when it has none), ASCII case ignored. Never fails.
std::string media_kind_from_name(std::string_view name);

// The largest size in bytes that `kind` may have: 1 GiB for "audio", 2 GiB for every other kind.
std::uint64_t media_byte_limit(std::string_view kind);

// Success when `size` is at most the limit of `kind`; otherwise the kind's refusal sentence.
tl::expected<void, std::string> check_media_size(std::string_view kind, std::uint64_t size);

}  // namespace kv::media
