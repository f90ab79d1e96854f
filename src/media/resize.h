// Resizing RGB pictures with a triangle filter.
//
// Pure function; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "media/card.h"

namespace kv::media {

// `picture` resized to `width` by `height` with a triangle (linear) filter, widened by the
// reduction ratio when shrinking, on the stored values (no gamma change); edges are clamped.
// Nothing when a size is zero or the resizer fails.
std::optional<RgbImage> resize_triangle(const RgbImage& picture, std::uint32_t width, std::uint32_t height);

}  // namespace kv::media
