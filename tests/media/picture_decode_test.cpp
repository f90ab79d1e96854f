/*
 * Checks the decoding layer by itself: turning a picture by its EXIF orientation, finding that
 * orientation in a file, and decoding GIF, JPEG and PNG bytes into pixels. Finding the orientation
 * and applying it are tested as separate calls. Where positions matter, the letters or colours are
 * chosen so that a single channel tells which pixel or row ended up where.
 */
#include <gtest/gtest.h>

#include "media/picture_decode.h"
#include "media_fixtures.h"

using namespace mediatest;
using kv::media::Picture;
using kv::media::PictureFormat;

namespace {

// Pixel values of a picture one byte a channel, read back as letters "A".."F" (channel red).
std::vector<std::string> letters(const Picture& picture) {
  std::vector<std::string> rows;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < picture.width; ++x) row += static_cast<char>(picture.pixels[(y * picture.width + x) * picture.channels]);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

TEST(Orientation, EachExifValueTurnsOrMirrorsAsDefined) {
  // Stored 3 by 2:  A B C / D E F.
  Picture stored{3, 2, 1, {'A', 'B', 'C', 'D', 'E', 'F'}};
  using Rows = std::vector<std::string>;
  // Values 5 to 8 swap the sides, so 3 by 2 becomes 2 by 3. With 6, a quarter turn clockwise, the
  // left column read upwards, D then A, becomes the top row. Values outside 1 to 8 leave the
  // picture as stored.
  const std::pair<int, Rows> cases[] = {
      {1, {"ABC", "DEF"}}, {2, {"CBA", "FED"}},       {3, {"FED", "CBA"}},       {4, {"DEF", "ABC"}},
      {5, {"AD", "BE", "CF"}}, {6, {"DA", "EB", "FC"}}, {7, {"FC", "EB", "DA"}}, {8, {"CF", "BE", "AD"}},
      {0, {"ABC", "DEF"}}, {9, {"ABC", "DEF"}},
  };
  for (const auto& [orientation, rows] : cases) {
    EXPECT_EQ(letters(kv::media::orient_picture(stored, orientation)), rows) << orientation;
  }
}

TEST(Orientation, IsReadFromJpegAndPngExifOnly) {
  auto jpeg = encode_jpeg(solid_image(8, 8, {1, 1, 1}));
  auto png = encode_png(solid_image(8, 8, {1, 1, 1}));
  EXPECT_EQ(kv::media::picture_orientation(with_exif_orientation(jpeg, 6), PictureFormat::jpeg), 6);
  EXPECT_EQ(kv::media::picture_orientation(with_exif_orientation(jpeg, 3), PictureFormat::jpeg), 3);
  EXPECT_EQ(kv::media::picture_orientation(png_with_exif_orientation(png, 8), PictureFormat::png), 8);
  EXPECT_EQ(kv::media::picture_orientation(jpeg, PictureFormat::jpeg), std::nullopt);
  EXPECT_EQ(kv::media::picture_orientation(png, PictureFormat::png), std::nullopt);
  // Stored values outside 1 to 8 are reported as no orientation at all, the same as a file without
  // EXIF.
  EXPECT_EQ(kv::media::picture_orientation(with_exif_orientation(jpeg, 9), PictureFormat::jpeg), std::nullopt);
  EXPECT_EQ(kv::media::picture_orientation(with_exif_orientation(jpeg, 0), PictureFormat::jpeg), std::nullopt);
}

TEST(DecodePicture, GifGivesItsFirstFrameWithInterlacingUndoneAndTransparencyClear) {
  const std::vector<RgbColour> palette = {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}, {40, 0, 0},
                                          {50, 0, 0}, {60, 0, 0}, {70, 0, 0}, {80, 0, 0}, {90, 0, 0}};
  std::vector<std::uint8_t> rows;
  for (std::uint8_t y = 0; y < 10; ++y) rows.insert(rows.end(), 3, y);  // 3 by 10, row y has colour y
  for (bool interlaced : {false, true}) {
    auto picture = kv::media::decode_picture(encode_gif(3, 10, palette, rows, interlaced), PictureFormat::gif);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->channels, 4u);
    for (std::uint32_t y = 0; y < 10; ++y) {
      // Palette entry y has red 10 * y, so the red byte names the row. Interlaced data stores row
      // 8 second; if the passes were not undone, row 1 would read 80 instead of 10.
      EXPECT_EQ(picture->pixels[(y * 3 + 1) * 4], y * 10) << "row " << y << (interlaced ? " interlaced" : "");
    }
  }
  auto clear = kv::media::decode_picture(encode_gif(3, 10, palette, rows, false, 2), PictureFormat::gif);
  ASSERT_TRUE(clear);
  // Offset 27 is the alpha byte of pixel (0, 2), whose index 2 is the transparent one; offset 39
  // is the pixel a row below.
  EXPECT_EQ(clear->pixels[(2 * 3) * 4 + 3], 0) << "the transparent index leaves the pixel clear";
  EXPECT_EQ(clear->pixels[(3 * 3) * 4 + 3], 255);
}

TEST(DecodePicture, RefusesDamagedDataAndPicturesBeyondTheMemoryLimit) {
  auto jpeg = encode_jpeg(solid_image(64, 64, {100, 150, 200}));
  auto png = encode_png(solid_image(64, 64, {100, 150, 200}));
  EXPECT_TRUE(kv::media::decode_picture(jpeg, PictureFormat::jpeg));
  EXPECT_TRUE(kv::media::decode_picture(png, PictureFormat::png));

  EXPECT_FALSE(kv::media::decode_picture(Bytes(png.begin(), png.begin() + png.size() / 2), PictureFormat::png));
  EXPECT_FALSE(kv::media::decode_picture(png, PictureFormat::jpeg));
  EXPECT_FALSE(kv::media::decode_picture(jpeg, PictureFormat::gif));
  EXPECT_FALSE(kv::media::decode_picture({}, PictureFormat::png));
  // The header claims 20000 * 20000 * 4 = 1600000000 bytes of pixels.
  EXPECT_FALSE(kv::media::decode_picture(png_header_only(20000, 20000), PictureFormat::png));
}
