/*
 * Builds a JPEG card for a file by trying a route chosen by its kind, and draws the placeholder
 * card when that route gives nothing or throws. Pictures are decoded and turned upright here,
 * while videos, PDFs and documents go through the poster callback, whose bytes are decoded by
 * signature. Both routes meet in fit_on_card, which scales, centres and encodes. The other
 * functions test stored JPEGs or turn bytes into a data URL, and no state is kept between calls.
 */
#include "media/thumbnail.h"

#include <algorithm>
#include <cmath>

#include "media/input_file.h"
#include "media/picture_decode.h"
#include "media/picture_header.h"
#include "media/resize.h"

namespace kv::media {
namespace {

constexpr const char* kResizeFailed = "The picture could not be resized.";
constexpr std::uint32_t kShellImageMinSide = 32;
constexpr RgbColour kLegacyCorner{0x06, 0x0A, 0x12};

std::optional<JpegBytes> picture_thumbnail(const std::filesystem::path& path) {
  auto file = open_input_file(path, platform::AtLink::refuse);
  if (!file) return std::nullopt;
  auto bytes = file->read_all();
  if (!bytes) return std::nullopt;
  // The content decides the format, and the file's extension is asked only when the signature is
  // not recognised.
  auto format = picture_format_from_signature(*bytes);
  if (!format) {
    std::string extension = path.extension().native();
    // extension() keeps its dot, so ".png" becomes "png". An empty extension must skip substr(1),
    // which would throw out_of_range on an empty string.
    format = picture_format_from_extension(extension.empty() ? extension : extension.substr(1));
  }
  if (!format) return std::nullopt;
  // Read from the encoded bytes, so this has to happen before they are freed below. A picture that
  // gives no orientation is treated as 1, which is upright.
  const int orientation = picture_orientation(*bytes, *format).value_or(1);
  auto decoded = decode_picture(*bytes, *format);
  *bytes = {};  // the encoded file is no longer needed; free it before the pixels are copied about
  if (!decoded) return std::nullopt;
  RgbImage upright = drop_alpha(orient_picture(std::move(*decoded), orientation));
  auto fitted = fit_on_card(upright, kCardBackground);
  if (!fitted) return std::nullopt;
  return std::move(*fitted);
}

std::optional<JpegBytes> poster_thumbnail(const std::filesystem::path& path, std::string_view kind,
                                          const PosterSource& posters) {
  // Calling an empty std::function throws, so a missing poster source is turned into "no poster"
  // first.
  if (!posters.shell_thumbnail) return std::nullopt;
  auto poster = posters.shell_thumbnail(path);
  if (!poster) return std::nullopt;
  return fit_shell_image(*poster, kind);
}

std::optional<Picture> decode_by_signature(std::span<const std::uint8_t> bytes) {
  auto format = picture_format_from_signature(bytes);
  if (!format) return std::nullopt;
  return decode_picture(bytes, *format);
}

// Does no bounds check: the caller must already know that (x, y) lies inside the picture and that
// it has at least three channels. Rows are packed without padding, so (8, 8) in a 760 wide picture
// of 3 channels starts at byte (8 * 760 + 8) * 3 = 18264.
RgbColour pixel_at(const Picture& picture, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = picture.pixels.data() + (std::size_t{y} * picture.width + x) * picture.channels;
  return RgbColour{p[0], p[1], p[2]};
}

}  // namespace

JpegBytes make_thumbnail(const std::filesystem::path& path, std::string_view kind, std::string_view name,
                         const PosterSource& posters) {
  try {
    std::optional<JpegBytes> made;
    // A kind that matches neither branch leaves `made` empty and goes straight to the placeholder.
    if (kind == "image") {
      made = picture_thumbnail(path);
    } else if (kind == "video" || kind == "document" || kind == "pdf") {
      made = poster_thumbnail(path, kind, posters);
    }
    if (made) return std::move(*made);
  } catch (const std::exception&) {
    // Out of memory, or a poster source that threw: the placeholder card stands in.
  }
  // The placeholder needs its own try, because it runs after the first handler has ended and may
  // throw as well.
  try {
    return placeholder_card(kind, name);
  } catch (const std::exception&) {
    return {};
  }
}

tl::expected<JpegBytes, std::string> fit_on_card(const RgbImage& picture, RgbColour background) {
  // The scale is worked out in single precision; 3000 by 4000 gives exactly 427.5, rounded up.
  const float scale = std::min(static_cast<float>(CARD_WIDTH) / static_cast<float>(std::max<std::uint32_t>(picture.width, 1)),
                               static_cast<float>(CARD_HEIGHT) / static_cast<float>(std::max<std::uint32_t>(picture.height, 1)));
  // The clamp keeps very thin pictures visible: 10000 by 5 has a scale of 0.076, so its height of
  // 0.38 rounds to 0 and is raised to 1. The upper bound keeps the offsets below from wrapping
  // around, as they are unsigned.
  auto fitted_side = [scale](std::uint32_t side, std::uint32_t card_side) {
    const float rounded = std::round(static_cast<float>(side) * scale);
    return static_cast<std::uint32_t>(std::clamp(rounded, 1.0f, static_cast<float>(card_side)));
  };
  const std::uint32_t width = fitted_side(picture.width, CARD_WIDTH);
  const std::uint32_t height = fitted_side(picture.height, CARD_HEIGHT);
  auto resized = resize_triangle(picture, width, height);
  if (!resized) return tl::make_unexpected(std::string(kResizeFailed));
  Card card = blank_card(background);
  // Integer division puts an odd spare pixel on the right or bottom: a width of 427 leaves 333, so
  // 166 go to the left and 167 to the right.
  const std::uint32_t left = (CARD_WIDTH - width) / 2;
  const std::uint32_t top = (CARD_HEIGHT - height) / 2;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::copy_n(resized->pixels.data() + std::size_t{y} * width * 3, std::size_t{width} * 3,
                card.pixels.data() + (std::size_t{top + y} * CARD_WIDTH + left) * 3);
  }
  return encode_card_jpeg(std::move(card));
}

std::optional<JpegBytes> fit_shell_image(std::span<const std::uint8_t> bytes, std::string_view kind) {
  auto decoded = decode_by_signature(bytes);
  // Checked before fitting because fit_on_card enlarges: a 16 by 16 icon would otherwise be blown
  // up to 570 by 570.
  if (!decoded || decoded->width < kShellImageMinSide || decoded->height < kShellImageMinSide) return std::nullopt;
  const RgbColour background = kind == "document" || kind == "pdf" ? kPaperBackground : kCardBackground;
  auto fitted = fit_on_card(drop_alpha(std::move(*decoded)), background);
  if (!fitted) return std::nullopt;
  return std::move(*fitted);
}

bool is_square_380(std::span<const std::uint8_t> jpeg) {
  auto decoded = decode_by_signature(jpeg);
  return !decoded || (decoded->width == 380 && decoded->height == 380);
}

bool is_legacy_placeholder(std::span<const std::uint8_t> jpeg) {
  auto decoded = decode_by_signature(jpeg);
  if (!decoded) return true;
  if (decoded->width == 380 && decoded->height == 380) return true;
  // The size test must come first, since pixel_at relies on both points being inside the picture.
  return decoded->width == 760 && decoded->height == 760 && pixel_at(*decoded, 8, 8) == kLegacyCorner &&
         pixel_at(*decoded, 80, 250) == kRuleColour;
}

std::string jpeg_data_url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string url = "data:image/jpeg;base64,";
  // Every started group of three bytes takes four characters, so 4 bytes need (4 + 2) / 3 * 4 = 8.
  url.reserve(url.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    // Takes six bits at a time from the top: FF D8 FF splits into 63, 61, 35, 63 and gives "/9j/".
    for (int shift = 18; shift >= 0; shift -= 6) url.push_back(kAlphabet[group >> shift & 0x3F]);
  }
  // One or two leftover bytes are padded with zero bits and the missing characters become "=": FF
  // alone gives "/w==", and FF D8 gives "/9g=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    url.push_back(kAlphabet[group >> 18 & 0x3F]);
    url.push_back(kAlphabet[group >> 12 & 0x3F]);
    url.push_back(rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=');
    url.push_back('=');
  }
  return url;
}

}  // namespace kv::media
