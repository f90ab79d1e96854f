// Picture formats the program decodes (JPEG, PNG, GIF) and their picture size read from the header
// alone.
//
// Pure functions over their arguments and the file they are given; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "media/input_file.h"

namespace kv::media {

enum class PictureFormat { jpeg, png, gif };

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The format an extension (without its dot, any ASCII case) names: jpg, jpeg, jfif; png, apng; gif.
std::optional<PictureFormat> picture_format_from_extension(std::string_view extension);

// The format whose signature `bytes` begin with.
std::optional<PictureFormat> picture_format_from_signature(std::span<const std::uint8_t> bytes);

// Width and height from the header of `file` read as `format`; nothing when the header does not
// decode or names a zero size. Reads the header only (JPEG: the markers up to the frame header).
std::optional<PictureSize> read_picture_size(const InputFile& file, PictureFormat format);

}  // namespace kv::media
