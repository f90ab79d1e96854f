#include "media/media_info.h"

#include <nlohmann/json.hpp>

#include "catalogue/record_json.h"
#include "catalogue/text.h"
#include "media/duration.h"
#include "media/input_file.h"
#include "media/media_kind.h"
#include "media/picture_header.h"
#include "platform/folder_tree.h"
#include "platform/os_error.h"

namespace kv::media {
namespace {

// The extension of the path's file name without its dot ("" for "mp4" or ".profile").
std::string path_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().native();
  return extension.empty() ? extension : extension.substr(1);
}

enum class TimeHeader { none, wav, mp4 };

TimeHeader time_header(const std::filesystem::path& path, const std::string& kind) {
  if (kind == "audio" && catalogue::ascii_lower(path_extension(path)) == "wav") return TimeHeader::wav;
  return kind == "video" ? TimeHeader::mp4 : TimeHeader::none;
}

// The headers describe the file the metadata described, so they follow a link as the metadata does:
// a link the user chose to a photo has the photo's size.
void read_headers(const std::filesystem::path& path, MediaInfo& info) {
  const auto picture = picture_format_from_extension(path_extension(path));
  const TimeHeader time = time_header(path, info.media_kind);
  if (!picture && time == TimeHeader::none) return;
  auto file = open_input_file(path, platform::AtLink::follow);
  if (!file) return;
  if (auto size = picture ? read_picture_size(*file, *picture) : std::nullopt) {
    info.width = size->width;
    info.height = size->height;
  }
  if (time == TimeHeader::wav) info.duration_seconds = wav_duration(*file);
  if (time == TimeHeader::mp4) info.duration_seconds = mp4_duration(*file, 0, file->size());
}

// A text as a JSON string. Every text in the record is valid UTF-8 by construction; replace rather
// than throw regardless.
std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string serialize_media_info(const MediaInfo& info) {
  // Written by hand rather than dumped from a JSON value: the value model's writer puts "1e+17" where
  // the pages' (and the argument messages') shortest form is "1e17".
  std::string out = "{\"filename\":" + json_text(info.filename);
  out += ",\"byteSize\":" + std::to_string(info.byte_size);
  out += ",\"mediaKind\":" + json_text(info.media_kind);
  out += ",\"mimeType\":" + json_text(info.mime_type);
  if (info.width && info.height) {
    out += ",\"width\":" + std::to_string(*info.width);
    out += ",\"height\":" + std::to_string(*info.height);
  }
  if (info.duration_seconds) out += ",\"durationSeconds\":" + catalogue::shortest_float_text(*info.duration_seconds);
  out += ",\"localPath\":" + json_text(info.local_path);
  out += "}";
  return out;
}

std::string media_display_name(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !catalogue::is_valid_utf8(name)) return "file";
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  return name;
}

tl::expected<MediaInfo, std::string> read_media_info(const std::filesystem::path& path) {
  MediaInfo info;
  info.filename = media_display_name(path);
  // A link the user chose counts as the file it names.
  auto status = platform::path_status(path, platform::AtLink::follow);
  if (!status) return tl::make_unexpected(platform::os_error_text(status.error()));
  if (status->type != platform::EntryType::regular_file) return tl::make_unexpected(std::string(kNotARegularFile));
  info.byte_size = status->size;
  info.media_kind = media_kind_from_name(info.filename);
  if (auto fits = check_media_size(info.media_kind, info.byte_size); !fits) return tl::make_unexpected(fits.error());
  read_headers(path, info);
  info.local_path = catalogue::path_text(path);
  return info;
}

}  // namespace kv::media
