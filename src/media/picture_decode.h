// Decoding whole JPEG, PNG and GIF pictures in memory, their EXIF orientation, and turning them upright.
//
// No decode allocates a picture buffer above kDecodeMemoryLimit: such a picture is refused before
// its pixels are read. Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/card.h"
#include "media/picture_header.h"

namespace kv::media {

// The most memory one picture's decoded pixels may take.
inline constexpr std::uint64_t kDecodeMemoryLimit = 536870912;  // 512 MiB

// A decoded picture: rows top to bottom, `channels` bytes a pixel (3: RGB, 4: RGBA straight alpha).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  std::vector<std::uint8_t> pixels;
};

// Decodes `bytes` as `format`; nothing when they do not decode or exceed the memory limit. A GIF
// gives its first frame on its logical screen. A JPEG with minor damage (a truncated scan) decodes
// as far as its data goes.
std::optional<Picture> decode_picture(std::span<const std::uint8_t> bytes, PictureFormat format);

// The EXIF orientation (1 to 8) stored in a JPEG's APP1 segment or a PNG's eXIf chunk; nothing
// when there is none or it is out of range.
std::optional<int> picture_orientation(std::span<const std::uint8_t> bytes, PictureFormat format);

// `picture` turned as EXIF `orientation` says (2 to 8 mirror and/or rotate; anything else leaves it).
Picture orient_picture(Picture picture, int orientation);

// The picture's colours as 8-bit RGB; an alpha channel is dropped, not blended.
RgbImage drop_alpha(Picture picture);

}  // namespace kv::media
