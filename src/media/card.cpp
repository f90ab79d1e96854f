/*
 * Draws small RGB pictures in memory, writes block-letter text on them and compresses them to
 * JPEG. A placeholder starts as a plain card, gets a horizontal rule, a label for its kind and a
 * shortened name, and is then encoded. Text is decoded from UTF-8 one character at a time, looked
 * up in a built-in 5 by 7 font and painted as squares of `scale` pixels. Painting clips at the
 * right and bottom edges, but the pixel accessors do not check their coordinates, so direct
 * callers must stay inside the picture. No mutable state is shared between calls.
 */
#include "media/card.h"

#include <array>
#include <limits>
#include <memory>

#include <turbojpeg.h>

#include "media/turbojpeg_handle.h"

namespace kv::media {
namespace {

// One glyph of the block font: 7 rows, top first; in each row bit 4 is the leftmost of 5 columns.
struct Glyph {
  // Upper-case ASCII, a digit or a sign; glyph_for folds lower-case letters before it compares.
  char character;
  std::array<std::uint8_t, 7> rows;
};

// The letters are just those that the labels of kind_label use; a name can contain others, and
// those appear as the hollow box. A new label needs its missing letters added here. The order does
// not matter, as the lookup scans the whole table.
constexpr Glyph kFont[] = {
    {'-', {0b00000, 0b00000, 0b00000, 0b11111, 0b00000, 0b00000, 0b00000}},
    {'.', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b01100}},
    {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'2', {0b01110, 0b10001, 0b00001, 0b00110, 0b01000, 0b10000, 0b11111}},
    {'3', {0b11110, 0b00001, 0b00001, 0b01110, 0b00001, 0b00001, 0b11110}},
    {'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'C', {0b01111, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b01111}},
    {'D', {0b11110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11110}},
    {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {'F', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'G', {0b01111, 0b10000, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111}},
    {'I', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b11111}},
    {'M', {0b10001, 0b11011, 0b10101, 0b10001, 0b10001, 0b10001, 0b10001}},
    {'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'P', {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'U', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'V', {0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b01010, 0b00100}},
    {'_', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b11111}},
};
// Stands in for a character without a glyph, so the text keeps its length and the gap is visible.
constexpr std::array<std::uint8_t, 7> kHollowBox = {0b11111, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11111};

constexpr const char* kJpegSideOutOfRange = "JPEG pictures are 1 to 65535 pixels on each side.";
constexpr const char* kJpegPixelsMissing = "The picture has fewer pixels than its size says.";

constexpr std::uint32_t kGlyphColumns = 5;
// Five columns of glyph and one blank column between letters: at scale 4 a glyph is 20 pixels wide
// and the next one starts 24 pixels on.
constexpr std::uint32_t kGlyphAdvance = 6;  // in font cells
constexpr std::uint32_t kSpaceAdvance = 3;

// Gives a reference into the constant tables, so it stays valid for the whole run. Only a to z are
// folded to upper case; an accented letter goes straight to the hollow box.
const std::array<std::uint8_t, 7>& glyph_for(char32_t character) {
  if (character >= U'a' && character <= U'z') character = character - U'a' + U'A';
  for (const auto& glyph : kFont) {
    if (static_cast<char32_t>(static_cast<unsigned char>(glyph.character)) == character) return glyph.rows;
  }
  return kHollowBox;
}

// The next character of UTF-8 `text` at `i`, advancing `i`; a byte that starts no valid sequence
// counts as one character of its own (it has no glyph either way).
char32_t next_character(std::string_view text, std::size_t& i) {
  // `i` must be below text.size(); draw_card_text's loop condition ensures that.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, so the loops below cannot
  // read past the end.
  if (i + length > text.size()) length = 1;
  for (std::size_t k = 1; k < length; ++k) {
    // Setting `length` to 1 also ends the loop. Only the lead byte is then consumed, and decoding
    // resumes at the very next byte.
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 1;
  }
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C3 A9 the lead gives 3, and 3 << 6 | 0x29 is 0xE9.
  char32_t character = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) character = character << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return length == 1 && lead >= 0x80 ? char32_t{0xFFFD} : character;
}

// Stops at the largest 32-bit value instead of wrapping. A wrapped pen would land back at the left
// of the card and draw over earlier text.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Paints one font cell as a `scale` by `scale` square, leaving out whatever lies beyond the right
// or bottom edge. The 64-bit coordinates keep `left + scale` from wrapping, and the clipping makes
// the casts to 32 bits lossless.
void fill_square(Card& card, std::uint64_t left, std::uint64_t top, std::uint32_t scale, RgbColour colour) {
  for (std::uint64_t y = top; y < top + scale && y < card.height; ++y) {
    for (std::uint64_t x = left; x < left + scale && x < card.width; ++x) {
      card.set(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), colour);
    }
  }
}

}  // namespace

RgbColour RgbImage::at(std::uint32_t x, std::uint32_t y) const {
  // Pixels lie row by row, three bytes each, with no padding. In a picture 10 wide, x = 2, y = 1
  // starts at byte (10 + 2) * 3 = 36. Widening `y` first keeps the product out of 32-bit
  // arithmetic.
  const std::size_t offset = (std::size_t{y} * width + x) * 3;
  return RgbColour{pixels[offset], pixels[offset + 1], pixels[offset + 2]};
}

void RgbImage::set(std::uint32_t x, std::uint32_t y, RgbColour colour) {
  const std::size_t offset = (std::size_t{y} * width + x) * 3;
  pixels[offset] = colour.red;
  pixels[offset + 1] = colour.green;
  pixels[offset + 2] = colour.blue;
}

Card blank_card(RgbColour colour) {
  Card card{CARD_WIDTH, CARD_HEIGHT, std::vector<std::uint8_t>(std::size_t{CARD_WIDTH} * CARD_HEIGHT * 3)};
  for (std::size_t i = 0; i < card.pixels.size(); i += 3) {
    card.pixels[i] = colour.red;
    card.pixels[i + 1] = colour.green;
    card.pixels[i + 2] = colour.blue;
  }
  return card;
}

// Draws one line from kTextLeft with `top` as its upper edge. There is no wrapping to a second
// line: text that does not fit is dropped.
void draw_card_text(Card& card, std::string_view text, std::uint32_t top, std::uint32_t scale, RgbColour colour) {
  std::uint32_t pen = kTextLeft;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t character = next_character(text, i);
    // A space only moves the pen and skips the width test below, so a glyph that follows one may
    // be cut by the edge; fill_square clips it.
    if (character == U' ') {
      pen = saturating_add(pen, std::uint64_t{kSpaceAdvance} * scale);
      continue;
    }
    const auto& rows = glyph_for(character);
    for (std::uint32_t row = 0; row < rows.size(); ++row) {
      for (std::uint32_t column = 0; column < kGlyphColumns; ++column) {
        // Column 0 tests bit 4 and column 4 tests bit 0, so the binary literals in the font read
        // from left to right as drawn.
        if ((rows[row] >> (kGlyphColumns - 1 - column) & 1U) == 0) continue;
        fill_square(card, std::uint64_t{pen} + std::uint64_t{column} * scale, std::uint64_t{top} + std::uint64_t{row} * scale,
                    scale, colour);
      }
    }
    pen = saturating_add(pen, std::uint64_t{kGlyphAdvance} * scale);
    // Stops before a glyph whose right side would reach or pass the edge. The test comes after
    // drawing, so the first glyph is drawn in any case, clipped if necessary.
    if (std::uint64_t{pen} + std::uint64_t{kGlyphColumns} * scale >= card.width) break;
  }
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_card_jpeg(RgbImage picture) {
  constexpr std::uint32_t kMaxSide = 65535;
  // JPEG stores each side in 16 bits. Checking the sides first also bounds the size computed next
  // and makes the casts to int lossless.
  if (picture.width < 1 || picture.height < 1 || picture.width > kMaxSide || picture.height > kMaxSide) {
    return tl::make_unexpected(std::string(kJpegSideOutOfRange));
  }
  // The compressor reads width * height * 3 bytes without knowing the vector's size, so a shorter
  // buffer must be refused here. Extra bytes are ignored.
  if (picture.pixels.size() < std::size_t{picture.width} * picture.height * 3) {
    return tl::make_unexpected(std::string(kJpegPixelsMissing));
  }
  TurboJpegHandle encoder{tjInitCompress()};
  if (encoder.handle == nullptr) return tl::make_unexpected(std::string(tjGetErrorStr2(nullptr)));
  // With a null pointer and no TJFLAG_NOREALLOC, TurboJPEG allocates the output itself, which is
  // why it must be released with tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // A pitch of 0 means tightly packed rows, matching the layout of `pixels`. TJSAMP_444 keeps
  // colour at full resolution, so the edges of coloured letters do not smear.
  const int status = tjCompress2(encoder.handle, picture.pixels.data(), static_cast<int>(picture.width), 0,
                                 static_cast<int>(picture.height), TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_444,
                                 JPEG_QUALITY, TJFLAG_ACCURATEDCT);
  // Takes ownership before the status is looked at, so a buffer left by a failed compression is
  // freed as well.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, &tjFree);
  if (status != 0) return tl::make_unexpected(std::string(tjGetErrorStr2(encoder.handle)));
  return std::vector<std::uint8_t>(jpeg, jpeg + jpeg_size);
}

// The match is exact and case-sensitive; any other kind, the empty one included, is labelled DOC.
std::string kind_label(std::string_view kind) {
  if (kind == "video") return "VIDEO";
  if (kind == "audio") return "AUDIO";
  if (kind == "image") return "IMAGE";
  if (kind == "pdf") return "PDF";
  return "DOC";
}

std::string placeholder_name_text(std::string_view name) {
  // In UTF-8 every byte below 0x80 is an ASCII character and every other byte part of a longer one.
  std::string shown;
  // Dropping every byte from 0x80 up removes whole characters, not halves: "Café.mp4" becomes
  // "Caf.mp4". The limit counts the characters kept, not those read.
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    shown.push_back(c);
    if (shown.size() == kNameMaxChars) break;
  }
  return shown;
}

// The rule includes column kRuleRight but ends before row kRuleTop + kRuleRows. It is set without
// clipping, so these constants must stay within the card's size.
Card placeholder_picture(std::string_view kind, std::string_view name) {
  Card card = blank_card(kCardBackground);
  for (std::uint32_t y = kRuleTop; y < kRuleTop + kRuleRows; ++y) {
    for (std::uint32_t x = kRuleLeft; x <= kRuleRight; ++x) card.set(x, y, kRuleColour);
  }
  draw_card_text(card, kind_label(kind), kKindLabelTop, kKindLabelScale, kKindLabelColour);
  draw_card_text(card, placeholder_name_text(name), kNameTop, kNameScale, kNameColour);
  return card;
}

std::vector<std::uint8_t> placeholder_card(std::string_view kind, std::string_view name) {
  auto jpeg = encode_card_jpeg(placeholder_picture(kind, name));
  // An encoding failure gives an empty vector and its message is lost, so a caller has to treat
  // empty bytes as no card.
  return jpeg ? std::move(*jpeg) : std::vector<std::uint8_t>();
}

}  // namespace kv::media
