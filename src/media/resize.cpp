/*
 * Checks the dimensions, allocates a packed three-channel result and lets the stb resizer fill it,
 * turning its zero return into nothing.
 */
#include "media/resize.h"

// The resizer's implementation lives in this one file.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <limits>

namespace kv::media {

std::optional<RgbImage> resize_triangle(const RgbImage& picture, std::uint32_t width, std::uint32_t height) {
  constexpr std::uint64_t kIntMax = std::numeric_limits<int>::max();
  if (picture.width == 0 || picture.height == 0 || width == 0 || height == 0) return std::nullopt;
  // The resizer takes int sizes and works out a row's bytes as width * 3 in int, so that product
  // must fit too: a width of 715827882 gives 2147483646 and passes, one more gives 2147483649 and
  // is refused.
  if (std::uint64_t{picture.width} * 3 > kIntMax || std::uint64_t{width} * 3 > kIntMax || picture.height > kIntMax ||
      height > kIntMax) {
    return std::nullopt;
  }
  RgbImage resized{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  // A stride of 0 means rows packed without padding, so picture.pixels must hold width * height *
  // 3 bytes; the resizer gets no buffer length to check.
  const int ok = stbir_resize_uint8_generic(picture.pixels.data(), static_cast<int>(picture.width), static_cast<int>(picture.height), 0,
                                            resized.pixels.data(), static_cast<int>(width), static_cast<int>(height), 0, 3,
                                            STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                            STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return std::nullopt;
  return resized;
}

}  // namespace kv::media
