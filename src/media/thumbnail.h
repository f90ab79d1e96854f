// Thumbnails: the 760 by 570 JPEG card every sealed asset carries, and the small helpers around
// stored thumbnails (legacy placeholders, data URLs).
//
// Stateless; every function may run on any number of threads at once. A PosterSource is called
// from the thread that makes the thumbnail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "media/card.h"

namespace kv::media {

using JpegBytes = std::vector<std::uint8_t>;

// Where posters of videos, PDFs and documents come from. `shell_thumbnail` gives a picture (JPEG,
// PNG or GIF bytes) of the file at a path, or nothing; an empty function means there are no posters.
struct PosterSource {
  std::function<std::optional<JpegBytes>(const std::filesystem::path&)> shell_thumbnail;
};

// The thumbnail of the file at `path` of `kind` shown as `name`: the decoded, upright picture for
// "image"; a poster for "video", "pdf" and "document" when `posters` gives one; else the placeholder
// card. Never fails; empty only when even the placeholder cannot be encoded.
JpegBytes make_thumbnail(const std::filesystem::path& path, std::string_view kind, std::string_view name,
                         const PosterSource& posters = {});

// `picture` scaled to fit the card (enlarged when smaller), centred on a card of `background`, as
// JPEG; fails only when encoding fails.
tl::expected<JpegBytes, std::string> fit_on_card(const RgbImage& picture, RgbColour background);

// A poster's picture (JPEG, PNG or GIF, told apart by its first bytes) fitted on a white card for
// "document" and "pdf" and on the dark card for every other kind; nothing when it does not decode,
// is under 32 pixels wide or high, or cannot be encoded.
std::optional<JpegBytes> fit_shell_image(std::span<const std::uint8_t> bytes, std::string_view kind);

// True when `jpeg` decodes to exactly 380 by 380 pixels, or does not decode at all.
bool is_square_380(std::span<const std::uint8_t> jpeg);

// True for an older style of placeholder: a 760 by 760 picture with #060A12 at (8, 8) and #00D26A at
// (80, 250), any 380 by 380 picture, or bytes that do not decode.
bool is_legacy_placeholder(std::span<const std::uint8_t> jpeg);

// "data:image/jpeg;base64," followed by the standard Base64 of `bytes` (padded, no line breaks).
std::string jpeg_data_url(std::span<const std::uint8_t> bytes);

}  // namespace kv::media
