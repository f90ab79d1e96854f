/*
 * Sorts files into kinds by looking up the lower-cased extension in a small table, and holds a
 * size against the limit of its kind. The contents of a file play no part.
 */
#include "media/media_kind.h"

#include <algorithm>

#include "catalogue/text.h"

namespace kv::media {
namespace {

struct KindExtensions {
  std::string_view kind;
  std::initializer_list<std::string_view> extensions;
};

// Extensions are stored in lower case without a dot, the form the lookup compares; an entry with
// capitals would not match.
const KindExtensions kKindTable[] = {
    {"video", {"mp4", "mov", "m4v", "mkv", "avi", "webm"}},
    {"audio", {"mp3", "wav", "m4a", "aac", "ogg", "aif", "flac", "aiff"}},
    {"image", {"jpg", "png", "gif", "tif", "bmp", "jpeg", "webp", "tiff", "heic"}},
    {"pdf", {"pdf"}},
};

}  // namespace

// "a.tar.MP4" is looked up as "mp4" and gives "video"; "notes." leaves an empty extension and
// gives "document".
std::string media_kind_from_name(std::string_view name) {
  auto dot = name.rfind('.');
  std::string extension = catalogue::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const auto& row : kKindTable) {
    if (std::find(row.extensions.begin(), row.extensions.end(), extension) != row.extensions.end()) {
      return std::string(row.kind);
    }
  }
  return "document";
}

std::uint64_t media_byte_limit(std::string_view kind) {
  return kind == "audio" ? kAudioByteLimit : kOtherByteLimit;
}

tl::expected<void, std::string> check_media_size(std::string_view kind, std::uint64_t size) {
  // The limit itself still passes: audio of 1073741824 bytes is accepted, one byte more is
  // refused.
  if (size <= media_byte_limit(kind)) return {};
  if (kind == "video") return tl::make_unexpected(std::string(kVideoTooLarge));
  if (kind == "audio") return tl::make_unexpected(std::string(kAudioTooLarge));
  return tl::make_unexpected(std::string(kFileTooLarge));
}

}  // namespace kv::media
