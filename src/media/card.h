// Thumbnail cards: 760 by 570 RGB pictures, the placeholder card drawn with the built-in 5 by 7
// block font, and the one JPEG form every thumbnail is stored in.
//
// Plain values and pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kv::media {

inline constexpr std::uint32_t CARD_WIDTH = 760;
inline constexpr std::uint32_t CARD_HEIGHT = 570;
inline constexpr int JPEG_QUALITY = 82;

struct RgbColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const RgbColour&) const = default;
};

inline constexpr RgbColour kCardBackground{0x15, 0x23, 0x3D};  // pictures, videos, placeholder card
inline constexpr RgbColour kPaperBackground{0xFF, 0xFF, 0xFF};  // documents and PDFs
inline constexpr RgbColour kRuleColour{0x00, 0xD2, 0x6A};
inline constexpr RgbColour kKindLabelColour{0xF2, 0xF7, 0xFB};
inline constexpr RgbColour kNameColour{0x9C, 0xAE, 0xBF};

// An 8-bit RGB picture: rows top to bottom, three bytes a pixel (red, green, blue), no row gaps.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  RgbColour at(std::uint32_t x, std::uint32_t y) const;
  void set(std::uint32_t x, std::uint32_t y, RgbColour colour);
};

// A card is an RgbImage of CARD_WIDTH by CARD_HEIGHT.
using Card = RgbImage;

// Placeholder layout: the rule's rows and span (inclusive), and where the two lines of text go.
inline constexpr std::uint32_t kRuleTop = 250;
inline constexpr std::uint32_t kRuleRows = 2;
inline constexpr std::uint32_t kRuleLeft = 48;
inline constexpr std::uint32_t kRuleRight = 711;
inline constexpr std::uint32_t kTextLeft = 48;
inline constexpr std::uint32_t kKindLabelTop = 168;
inline constexpr std::uint32_t kKindLabelScale = 8;
inline constexpr std::uint32_t kNameTop = 292;
inline constexpr std::uint32_t kNameScale = 3;
inline constexpr std::size_t kNameMaxChars = 28;

// A new card filled with `colour`.
Card blank_card(RgbColour colour);

// Draws `text` (UTF-8) in the block font from x 48 at `top`, each font cell a `scale` by `scale`
// square; lower-case letters use the upper-case glyph, characters without a glyph a hollow box, a
// space only advances the pen. Pixels outside the card are skipped; drawing stops at the right edge.
void draw_card_text(Card& card, std::string_view text, std::uint32_t top, std::uint32_t scale, RgbColour colour);

// Baseline JFIF JPEG of `picture` at JPEG_QUALITY with no chroma subsampling. Fails when a side is
// outside 1 to 65535 or the encoder reports an error.
tl::expected<std::vector<std::uint8_t>, std::string> encode_card_jpeg(RgbImage picture);

// "VIDEO", "AUDIO", "IMAGE", "PDF", or "DOC" for "document" and every other kind.
std::string kind_label(std::string_view kind);

// The name line of a placeholder card: the ASCII characters of `name` in order, every other
// character skipped without counting, cut after 28.
std::string placeholder_name_text(std::string_view name);

// The placeholder card of a file of `kind` named `name`: dark background, the rule, the kind label
// and the name line.
Card placeholder_picture(std::string_view kind, std::string_view name);

// placeholder_picture as JPEG; empty bytes when encoding fails.
std::vector<std::uint8_t> placeholder_card(std::string_view kind, std::string_view name);

}  // namespace kv::media
