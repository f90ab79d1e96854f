// MediaInfo: what the pages and sealing learn about one chosen media file, and how it is read.
//
// read_media_info reads the file system's metadata and, for pictures, WAV and MP4 files, their
// headers only; nothing is cached between calls. Pure apart from those reads; safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace kv::media {

inline constexpr const char* kMediaMimeType = "application/octet-stream";

struct MediaInfo {
  std::string filename;                    // display name: the path's last component, "/" and "\" as "_"
  std::uint64_t byte_size = 0;             // as the file system reports it
  std::string media_kind;                  // "video", "audio", "image", "pdf" or "document"
  std::string mime_type = kMediaMimeType;  // always application/octet-stream
  std::optional<std::uint32_t> width;      // width and height are both set or both absent
  std::optional<std::uint32_t> height;
  std::optional<double> duration_seconds;
  std::string local_path;  // the inspected path as text (invalid UTF-8 replaced by U+FFFD)

  bool operator==(const MediaInfo&) const = default;
};

// The compact JSON object of `info`, keys in their fixed order ("filename", "byteSize", "mediaKind",
// "mimeType", "width", "height", "durationSeconds", "localPath"), absent values left out, the duration
// in its shortest round-trip form ("3.0", "1e17") and null when it is not finite.
std::string serialize_media_info(const MediaInfo& info);

// The display name of `path`: its last component with "/" and "\" replaced by "_", or "file" when
// there is none, it is not valid UTF-8, or it is ".", "..".
std::string media_display_name(const std::filesystem::path& path);

// Describes the file at `path`, following a link for the metadata and the headers alike. Fails
// with the system's text when its metadata cannot be read, with "Choose a file." when it is not a
// regular file, and with the size sentence of its kind when it is too large. Missing picture sizes
// or durations are not errors.
tl::expected<MediaInfo, std::string> read_media_info(const std::filesystem::path& path);

}  // namespace kv::media
