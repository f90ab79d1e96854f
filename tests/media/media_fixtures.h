// Media files made by the tests themselves: pictures encoded with the real codecs, and WAV and MP4
// headers written byte by byte.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "media/card.h"

namespace mediatest {

using Bytes = std::vector<std::uint8_t>;
using kv::media::RgbColour;

// A picture of `width` by `height` whose pixel (x, y) is colour(x, y).
kv::media::RgbImage make_image(std::uint32_t width, std::uint32_t height,
                               const std::function<RgbColour(std::uint32_t, std::uint32_t)>& colour);
kv::media::RgbImage solid_image(std::uint32_t width, std::uint32_t height, RgbColour colour);

// Baseline JPEG (quality 95, 4:4:4) of `image`.
Bytes encode_jpeg(const kv::media::RgbImage& image);
// `jpeg` with an EXIF APP1 segment holding `orientation` placed right after its SOI marker.
Bytes with_exif_orientation(const Bytes& jpeg, int orientation);

// `png` with an eXIf chunk holding `orientation` placed right after its IHDR chunk.
Bytes png_with_exif_orientation(const Bytes& png, int orientation);

// PNG of `image`; with `alpha`, RGBA whose alpha byte is alpha(x, y).
Bytes encode_png(const kv::media::RgbImage& image,
                 const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& alpha = nullptr);
// A PNG whose IHDR claims `width` by `height` 8-bit RGBA and whose pixel data is missing.
Bytes png_header_only(std::uint32_t width, std::uint32_t height);

// GIF of one frame: palette colours, one index per pixel row by row; `interlaced` stores the rows in
// the four-pass order; `transparent` is a palette index or -1.
Bytes encode_gif(std::uint32_t width, std::uint32_t height, const std::vector<RgbColour>& palette,
                 const std::vector<std::uint8_t>& indices, bool interlaced = false, int transparent = -1);

// WAV building blocks (little-endian).
std::string riff_wave_header();
std::string wav_chunk(const std::string& id, const std::string& body);
std::string wav_fmt_chunk(std::uint32_t byte_rate);

// MP4 building blocks (big-endian).
std::string mp4_box(const std::string& type, const std::string& body);
std::string mp4_large_box(const std::string& type, const std::string& body);  // 64-bit size form
std::string mvhd_v0(std::uint32_t time_scale, std::uint32_t duration);
std::string mvhd_v1(std::uint32_t time_scale, std::uint64_t duration);

std::string as_string(const Bytes& bytes);
Bytes as_bytes(const std::string& text);

// The bounding box of the pixels of `image` that are nearer to `colour` than to `background`.
struct Box {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << box.width << "x" << box.height << " at " << box.left << "," << box.top;
}
Box find_box(const kv::media::RgbImage& image, RgbColour colour, RgbColour background);

// The bounding box of the pixels of `image` that are exactly `colour`.
Box exact_box(const kv::media::RgbImage& image, RgbColour colour);

// The bounding box of the pixels of `image` that differ clearly from `background`.
Box content_box(const kv::media::RgbImage& image, RgbColour background);

// True when each channel differs by at most `tolerance`.
bool near(RgbColour a, RgbColour b, int tolerance);

// Decodes JPEG bytes into RGB with the real decoder (test side).
kv::media::RgbImage decode_jpeg_rgb(const Bytes& jpeg);

}  // namespace mediatest
