/*
 * Checks text drawing on picture cards, the placeholder card built from it and its JPEG encoding.
 * Drawing tests put text on a blank card and read single pixels or bounding boxes back, so glyph
 * shapes, spacing and clipping are compared exactly. The placeholder is examined the same way
 * before encoding; the encoded form is checked through marker bytes and then by decoding, with a
 * tolerance because JPEG loses detail.
 */
#include <gtest/gtest.h>

#include "media/card.h"
#include "media_fixtures.h"

using namespace mediatest;
using kv::media::blank_card;
using kv::media::Card;
using kv::media::draw_card_text;

namespace {

constexpr RgbColour kInk{255, 255, 255};
constexpr RgbColour kPaper{0, 0, 0};

// The lit cells of the glyph drawn at `left`, read back from the card at scale 1.
std::vector<std::string> read_glyph(const Card& card, std::uint32_t left, std::uint32_t top) {
  // A glyph is 5 cells wide and 7 high, and at scale 1 a cell is one pixel. A pixel of any colour
  // other than the ink reads as 0.
  std::vector<std::string> rows;
  for (std::uint32_t y = top; y < top + 7; ++y) {
    std::string row;
    for (std::uint32_t x = left; x < left + 5; ++x) row += card.at(x, y) == kInk ? '1' : '0';
    rows.push_back(row);
  }
  return rows;
}

// Rows past the bottom of the card are ignored. The result is 0 both without ink and with ink in
// column 0 alone, which is no problem for text that starts at column 48.
std::uint32_t rightmost_ink(const Card& card, std::uint32_t top, std::uint32_t rows) {
  std::uint32_t right = 0;
  for (std::uint32_t y = top; y < top + rows && y < card.height; ++y) {
    for (std::uint32_t x = 0; x < card.width; ++x) {
      if (card.at(x, y) == kInk) right = std::max(right, x);
    }
  }
  return right;
}

}  // namespace

TEST(CardText, DrawsBlockGlyphsWithLowerCaseAsUpperAndBoxesForTheRest) {
  Card card = blank_card(kPaper);
  draw_card_text(card, "Vv7T\xC3\xA9", 10, 1, kInk);
  using Rows = std::vector<std::string>;
  const Rows v = {"10001", "10001", "10001", "10001", "01010", "01010", "00100"};
  const Rows seven = {"11111", "00001", "00010", "00100", "01000", "01000", "01000"};
  const Rows box = {"11111", "10001", "10001", "10001", "10001", "10001", "11111"};
  // Text starts at column 48 and each glyph advances 6 pixels, 5 for its cells and 1 for the gap,
  // which gives 48, 54, 60, 66 and 72.
  EXPECT_EQ(read_glyph(card, 48, 10), v);
  EXPECT_EQ(read_glyph(card, 54, 10), v) << "lower case uses the upper-case glyph";
  EXPECT_EQ(read_glyph(card, 60, 10), seven);
  EXPECT_EQ(read_glyph(card, 66, 10), box) << "T has no glyph";
  EXPECT_EQ(read_glyph(card, 72, 10), box) << "one box for a two-byte character";
  // The last box covers columns 72 to 76. A separate box for the second byte of the character
  // would have reached 82.
  EXPECT_EQ(rightmost_ink(card, 0, 570), 76u);
}

TEST(CardText, ScalesCellsAdvancesSpacesAndStopsAtTheRightEdge) {
  Card card = blank_card(kPaper);
  draw_card_text(card, "- -", 100, 3, kInk);
  // "-" lights row 4 (index 3): a 15 by 3 bar at scale 3; a space advances 9 pixels.
  EXPECT_EQ(find_box(card, kInk, kPaper), (Box{48, 109, 15 + 3 + 9 + 15, 3}));
  // Column 66 is where the space begins, after 15 pixels of bar and 3 of gap. The space takes 9,
  // so the second bar starts at 75, which is 48 + 27.
  EXPECT_EQ(card.at(48 + 18, 110), kPaper);
  EXPECT_EQ(card.at(48 + 27, 110), kInk);

  // At scale 8 a glyph is 48 pixels apart and 40 wide: the 14th would start at 48 + 13 * 48 = 672,
  // whose end 712 is within the card, but the 15th (720 + 40 >= 760) is never drawn.
  Card wide = blank_card(kPaper);
  draw_card_text(wide, std::string(40, '_'), 0, 8, kInk);
  // The 14th glyph starts at 672 and its last column is 672 + 39 = 711.
  EXPECT_EQ(rightmost_ink(wide, 0, 570), 48u + 13 * 48 + 39);

  // Cells that fall below the card are skipped, not wrapped.
  Card low = blank_card(kPaper);
  // At scale 8 the rows start at 565, 573 and so on, so only the top row begins on the card, which
  // is 570 high. The underscore has nothing there, so no ink is found.
  draw_card_text(low, "_", 565, 8, kInk);
  EXPECT_EQ(find_box(low, kInk, kPaper), Box{});
}

TEST(PlaceholderCard, HasTheRuleKindLabelAndNameInTheirColours) {
  Card card = kv::media::placeholder_picture("video", "clip.mp4");
  ASSERT_EQ(card.width, 760u);
  ASSERT_EQ(card.height, 570u);
  EXPECT_EQ(card.at(0, 0), (RgbColour{0x15, 0x23, 0x3D}));
  // The rule keeps a margin of 48 on both sides: 760 - 2 * 48 = 664.
  EXPECT_EQ(exact_box(card, {0x00, 0xD2, 0x6A}), (Box{48, 250, 664, 2}));
  // "VIDEO": five glyphs of 40 by 56 at 48 pixels apart.
  EXPECT_EQ(exact_box(card, {0xF2, 0xF7, 0xFB}), (Box{48, 168, 4 * 48 + 40, 56}));
  // "clip.mp4": eight glyphs 18 pixels apart at scale 3, each 15 by 21.
  EXPECT_EQ(exact_box(card, {0x9C, 0xAE, 0xBF}), (Box{48, 292, 7 * 18 + 15, 21}));
  std::size_t coloured = 0;
  for (std::uint32_t y = 0; y < card.height; ++y) {
    for (std::uint32_t x = 0; x < card.width; ++x) {
      const RgbColour c = card.at(x, y);
      // Adds 1 for a pixel in one of the four card colours. The total can reach 760 * 570 only if
      // no blended edge colours exist.
      coloured += c == RgbColour{0x15, 0x23, 0x3D} || c == RgbColour{0x00, 0xD2, 0x6A} ||
                  c == RgbColour{0xF2, 0xF7, 0xFB} || c == RgbColour{0x9C, 0xAE, 0xBF};
    }
  }
  EXPECT_EQ(coloured, std::size_t{760} * 570) << "no other colour appears";

  const std::pair<const char*, const char*> labels[] = {
      {"video", "VIDEO"}, {"audio", "AUDIO"}, {"image", "IMAGE"}, {"pdf", "PDF"}, {"document", "DOC"}, {"", "DOC"}};
  for (const auto& [kind, label] : labels) EXPECT_EQ(kv::media::kind_label(kind), label);
}

TEST(PlaceholderCard, NameLineKeepsTwentyEightAsciiCharacters) {
  // Characters outside ASCII are dropped, not replaced, so removing the dash leaves two spaces.
  // The literal is split after \x9F because the following e would otherwise be read as another hex
  // digit.
  EXPECT_EQ(kv::media::placeholder_name_text("Caf\xC3\xA9 \xE2\x80\x93 Stra\xC3\x9F" "e.jpg"), "Caf  Strae.jpg");
  // The dropped character does not use up one of the 28 places; cutting before filtering would
  // leave just 27 letters.
  EXPECT_EQ(kv::media::placeholder_name_text("\xC3\xA9" + std::string(40, 'a')), std::string(28, 'a'));
  EXPECT_EQ(kv::media::placeholder_name_text(""), "");
}

TEST(PlaceholderCard, EncodesAsA760By570JpegInTheCardColours) {
  const Bytes jpeg = kv::media::placeholder_card("audio", "song.mp3");
  ASSERT_GT(jpeg.size(), 100u);
  // JFIF marker after SOI, and a baseline frame with three components each sampled 1 by 1.
  EXPECT_EQ(as_string(Bytes(jpeg.begin() + 6, jpeg.begin() + 11)), std::string("JFIF\0", 5));
  const std::string text = as_string(jpeg);
  const auto sof = text.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Skips the marker and length, 4 bytes. Then come 8 bits per sample, height 0x023A = 570, width
  // 0x02F8 = 760 and three components, each with its number, sampling 0x11 and quantiser table.
  EXPECT_EQ(text.substr(sof + 4, 15), std::string("\x08\x02\x3A\x02\xF8\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 15));
  // Quality 82: the first luminance quantiser is (16 * 36 + 50) / 100 = 6.
  const auto dqt = text.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  // The first value follows the marker, the length and one byte describing the table, so it sits
  // at offset 5.
  EXPECT_EQ(static_cast<unsigned char>(text[dqt + 5]), 6);

  auto picture = decode_jpeg_rgb(jpeg);
  EXPECT_EQ(picture.width, 760u);
  EXPECT_EQ(picture.height, 570u);
  EXPECT_TRUE(near(picture.at(5, 5), {0x15, 0x23, 0x3D}, 2));
  // The rule is just two pixels high and shares its 8 by 8 block with the background, so
  // compression blurs it more than the flat corner and the tolerance is wider.
  EXPECT_TRUE(near(picture.at(400, 250), {0x00, 0xD2, 0x6A}, 24));
}

TEST(CardJpeg, RefusesSidesOutsideTheJpegRange) {
  EXPECT_FALSE(kv::media::encode_card_jpeg(kv::media::RgbImage{0, 10, {}}));
  // JPEG stores each side in 16 bits, so 65535 is the largest. The pixel buffer has the full size,
  // which leaves the width as the reason for refusal.
  EXPECT_FALSE(kv::media::encode_card_jpeg(kv::media::RgbImage{65536, 1, std::vector<std::uint8_t>(65536 * 3)}));
  EXPECT_TRUE(kv::media::encode_card_jpeg(solid_image(1, 1, {1, 2, 3})));
}
