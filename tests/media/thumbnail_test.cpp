/*
 * Checks the thumbnail code from the outside: each test builds pictures in memory, turns them into
 * a card and decodes the resulting JPEG to see where the picture landed and in what colour. A
 * picture is scaled by one factor to fit a 760 by 570 card, then centred on a background. Input
 * that gives no usable picture must yield exactly the bytes of the placeholder card for the same
 * kind and name. The remaining tests cover recognising stored thumbnails of older shapes, the
 * smallest accepted poster and the data URL encoding.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "media/thumbnail.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"

using namespace mediatest;
using kv::media::make_thumbnail;
using kv::media::PosterSource;
namespace fs = std::filesystem;

namespace {

// The background expected around pictures and video posters; pages of PDFs and documents are
// expected on white instead.
constexpr RgbColour kDark{0x15, 0x23, 0x3D};
constexpr RgbColour kWhite{0xFF, 0xFF, 0xFF};
constexpr RgbColour kRed{220, 20, 20};
constexpr RgbColour kBlue{20, 20, 220};

kv::media::RgbImage thumbnail_of(const fs::path& path, const char* kind, const PosterSource& posters = {}) {
  return decode_jpeg_rgb(make_thumbnail(path, kind, path.filename().string(), posters));
}

// The lambda holds its own copy of the picture, so the source stays valid after the argument is
// gone. It ignores the path, so the file asked about need not exist.
PosterSource poster_of(Bytes picture) {
  return PosterSource{[picture](const fs::path&) { return std::optional<Bytes>(picture); }};
}

}  // namespace

TEST(FitOnCard, ScalesToFitAndCentres) {
  struct Case {
    std::uint32_t width, height;
    Box placed;
  };
  // The scale is the smaller of 760/width and 570/height. For 1920 by 1080 it is 760/1920, giving
  // a height of 427.5, rounded to 428, and a top of (570 - 428) / 2 = 71. An odd margin rounds
  // down, as in (570 - 1) / 2 = 284, and a side that would round to nothing stays 1 pixel.
  const Case cases[] = {
      {100, 100, {95, 0, 570, 570}},     // enlarged
      {4000, 3000, {0, 0, 760, 570}},    // fills the card
      {3000, 4000, {166, 0, 428, 570}},  // 427.5 in single precision, rounded up
      {1920, 1080, {0, 71, 760, 428}},
      {10000, 10, {0, 284, 760, 1}},
      {1, 10000, {379, 0, 1, 570}},
  };
  for (const auto& c : cases) {
    auto jpeg = kv::media::fit_on_card(solid_image(c.width, c.height, kWhite), kDark);
    ASSERT_TRUE(jpeg);
    auto card = decode_jpeg_rgb(*jpeg);
    ASSERT_EQ(card.width, 760u);
    ASSERT_EQ(card.height, 570u);
    EXPECT_EQ(find_box(card, kWhite, kDark), c.placed) << c.width << "x" << c.height;
  }
}

TEST(MakeThumbnail, FitsTallWideAndTinyPicturesOfEachFormat) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "tall.png", as_string(encode_png(solid_image(300, 900, kWhite))));
  // One palette index for each of the 800 * 100 pixels, all pointing at the single white entry.
  kvtest::write_file(tmp / "wide.gif", as_string(encode_gif(800, 100, {kWhite}, std::vector<std::uint8_t>(80000, 0))));
  kvtest::write_file(tmp / "tiny.jpg", as_string(encode_jpeg(solid_image(3, 2, kWhite))));
  kvtest::write_file(tmp / "png-named.jpg", as_string(encode_png(solid_image(40, 30, kWhite))));
  const std::pair<const char*, Box> cases[] = {
      {"tall.png", {285, 0, 190, 570}},
      {"wide.gif", {0, 237, 760, 95}},
      {"tiny.jpg", {0, 31, 760, 507}},
      {"png-named.jpg", {0, 0, 760, 570}},  // the signature wins over the extension
  };
  for (const auto& [name, placed] : cases) {
    auto card = thumbnail_of(tmp / name, "image");
    EXPECT_EQ(find_box(card, kWhite, kDark), placed) << name;
    // The corner belongs to the picture only when its box starts at 0, 0; otherwise it must show
    // the card. The tolerance of 3 allows for JPEG loss.
    EXPECT_TRUE(near(card.at(0, 0), placed.left == 0 && placed.top == 0 ? kWhite : kDark, 3)) << name;
  }
}

TEST(MakeThumbnail, TurnsPicturesUprightByTheirExifOrientation) {
  kvtest::TempDir tmp;
  // Stored sideways, 80 by 40: red on the left, blue on the right. Orientation 6 means the stored
  // picture must be turned a quarter clockwise: red on top, 40 by 80.
  auto sideways = make_image(80, 40, [](std::uint32_t x, std::uint32_t) { return x < 40 ? kRed : kBlue; });
  kvtest::write_file(tmp / "portrait.jpg", as_string(with_exif_orientation(encode_jpeg(sideways), 6)));
  kvtest::write_file(tmp / "portrait.png", as_string(png_with_exif_orientation(encode_png(sideways), 6)));
  kvtest::write_file(tmp / "as-stored.jpg", as_string(encode_jpeg(sideways)));
  for (const char* name : {"portrait.jpg", "portrait.png"}) {
    auto card = thumbnail_of(tmp / name, "image");
    // Upright, 40 by 80 scales by 570 / 80 = 7.125 to 285 wide, with a left margin of 237. The
    // colours meet at y = 285, so the two samples below lie well inside either half.
    EXPECT_EQ(content_box(card, kDark), (Box{237, 0, 285, 570})) << name;
    EXPECT_TRUE(near(card.at(380, 100), kRed, 8)) << name;
    EXPECT_TRUE(near(card.at(380, 470), kBlue, 8)) << name;
  }
  // Without an orientation tag the picture stays 80 by 40 and fills the width at 760 by 380, red
  // still on the left.
  auto card = thumbnail_of(tmp / "as-stored.jpg", "image");
  EXPECT_EQ(content_box(card, kDark), (Box{0, 95, 760, 380}));
  EXPECT_TRUE(near(card.at(100, 285), kRed, 8));
}

TEST(MakeThumbnail, KeepsColoursUnderTransparencyInsteadOfBlending) {
  kvtest::TempDir tmp;
  auto picture = make_image(50, 50, [](std::uint32_t x, std::uint32_t) { return x < 25 ? RgbColour{200, 30, 40} : RgbColour{30, 200, 40}; });
  // The left half is fully transparent but keeps its stored colour, which must appear on the card
  // as if opaque. Scaled by 11.4 and placed at x = 95, the halves meet at x = 380, between the two
  // samples.
  kvtest::write_file(tmp / "cutout.png", as_string(encode_png(picture, [](std::uint32_t x, std::uint32_t) {
                       return static_cast<std::uint8_t>(x < 25 ? 0 : 255);
                     })));
  auto card = thumbnail_of(tmp / "cutout.png", "image");
  EXPECT_TRUE(near(card.at(200, 285), {200, 30, 40}, 8));
  EXPECT_TRUE(near(card.at(560, 285), {30, 200, 40}, 8));
}

TEST(MakeThumbnail, FallsBackToThePlaceholderCard) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "photo.webp", "RIFF\x24\x00\x00\x00WEBPVP8 ");
  kvtest::write_file(tmp / "bad.jpg", "\xFF\xD8\xFF\xE0 this is not a picture");
  kvtest::write_file(tmp / "song.mp3", "ID3");
  kvtest::write_file(tmp / "report.pdf", "%PDF-1.7");
  kvtest::write_file(tmp / "notes.docx", "PK");
  kvtest::write_file(tmp / "clip.mp4", "....ftyp");
  kvtest::write_file(tmp / "huge.png", as_string(png_header_only(20000, 20000)));
  auto huge_jpeg = encode_jpeg(solid_image(16, 16, kWhite));
  auto sof = as_string(huge_jpeg).find("\xFF\xC0");
  // After the two marker bytes come a two-byte length and one precision byte, so height sits at
  // offsets 5 and 6 and width at 7 and 8. Only the declared size changes; the data is still that
  // of a 16 by 16 picture.
  huge_jpeg[sof + 5] = huge_jpeg[sof + 6] = huge_jpeg[sof + 7] = huge_jpeg[sof + 8] = 0xEA;  // 60138 by 60138
  kvtest::write_file(tmp / "huge.jpg", as_string(huge_jpeg));
  // No writer ever opens this pipe, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((tmp / "pipe.jpg").c_str(), 0600), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"photo.webp", "image"}, {"bad.jpg", "image"},     {"song.mp3", "audio"},  {"report.pdf", "pdf"},
      {"notes.docx", "document"}, {"clip.mp4", "video"}, {"huge.png", "image"}, {"huge.jpg", "image"},
      {"pipe.jpg", "image"},   {"missing.gif", "image"}, {"odd.bin", "other"},
  };
  // No poster source is passed, so the video, PDF and document have nothing to show. The last two
  // names in the table are never created on disk.
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(make_thumbnail(tmp / name, kind, name), kv::media::placeholder_card(kind, name)) << name;
  }
}

TEST(MakeThumbnail, AsksThePosterSourceForVideosPdfsAndDocumentsOnly) {
  kvtest::TempDir tmp;
  std::vector<fs::path> asked;
  // Records each path by reference, so the list must outlive the source.
  PosterSource recording{[&asked](const fs::path& path) {
    asked.push_back(path);
    return std::optional<Bytes>(encode_jpeg(solid_image(760, 428, kWhite)));
  }};
  auto video = thumbnail_of(tmp / "clip.mp4", "video", recording);
  EXPECT_EQ(find_box(video, kWhite, kDark), (Box{0, 71, 760, 428}));
  make_thumbnail(tmp / "song.mp3", "audio", "song.mp3", recording);
  make_thumbnail(tmp / "photo.webp", "image", "photo.webp", recording);
  // One entry proves both that the video was asked about once and that audio and image kinds never
  // reached the source.
  EXPECT_EQ(asked, std::vector<fs::path>{tmp / "clip.mp4"});

  // A page picture goes on a white card.
  auto page = thumbnail_of(tmp / "report.pdf", "pdf", poster_of(encode_png(solid_image(760, 983, kBlue))));
  // 983 rows scale to 570, so the width is 760 * 570 / 983 = 440.7, rounded to 441.
  EXPECT_EQ(content_box(page, kWhite), (Box{159, 0, 441, 570}));
  EXPECT_TRUE(near(page.at(10, 10), kWhite, 3));
  auto document = thumbnail_of(tmp / "a.docx", "document", poster_of(encode_gif(64, 64, {kRed}, std::vector<std::uint8_t>(4096, 0))));
  EXPECT_TRUE(near(document.at(10, 10), kWhite, 3));
  EXPECT_TRUE(near(document.at(380, 285), kRed, 8));

  // No poster, a poster too small or undecodable, or a source that throws: the placeholder card.
  const PosterSource failing[] = {
      {},
      PosterSource{[](const fs::path&) { return std::optional<Bytes>(); }},
      poster_of(encode_jpeg(solid_image(20, 40, kWhite))),
      poster_of(as_bytes("not a picture")),
      PosterSource{[](const fs::path&) -> std::optional<Bytes> { throw std::runtime_error("no poster"); }},
  };
  for (const auto& posters : failing) {
    // The throwing source also proves that make_thumbnail lets no exception from a poster source
    // escape.
    EXPECT_EQ(make_thumbnail(tmp / "clip.mp4", "video", "clip.mp4", posters), kv::media::placeholder_card("video", "clip.mp4"));
  }
}

TEST(StoredThumbnails, LegacyPlaceholdersAndSquaresAreRecognised) {
  auto legacy = make_image(760, 760, [](std::uint32_t, std::uint32_t y) {
    return y >= 248 && y < 254 ? RgbColour{0x00, 0xD2, 0x6A} : RgbColour{0x06, 0x0A, 0x12};
  });
  auto almost = legacy;
  // One pixel differs by one step of blue, and that must be enough to reject the card. PNG is used
  // because JPEG loss would blur so small a difference.
  almost.set(8, 8, {0x06, 0x0A, 0x13});
  kvtest::TempDir tmp;
  const Bytes square = encode_jpeg(solid_image(380, 380, kWhite));
  kvtest::write_file(tmp / "photo.jpg", as_string(square));
  struct Case {
    const char* what;
    Bytes bytes;
    bool legacy, square;
  };
  // Bytes that cannot be decoded count as both legacy and square, and so does any 380 by 380
  // picture whatever its format. Only the old 760 by 760 card is legacy without being square.
  const Case cases[] = {
      {"old 760 by 760 card", encode_png(legacy), true, false},
      {"760 by 760 with another corner", encode_png(almost), false, false},
      {"380 by 380", encode_jpeg(solid_image(380, 380, kWhite)), true, true},
      {"381 by 380", encode_jpeg(solid_image(381, 380, kWhite)), false, false},
      {"empty", {}, true, true},
      {"not a picture", as_bytes("hello"), true, true},
      {"today's placeholder", kv::media::placeholder_card("video", "a.mp4"), false, false},
      {"today's picture thumbnail", make_thumbnail(tmp / "photo.jpg", "image", "photo.jpg"), false, false},
      {"32 by 32", encode_jpeg(solid_image(32, 32, kWhite)), false, false},
      {"380 by 380 gif", encode_gif(380, 380, {kWhite}, std::vector<std::uint8_t>(380 * 380, 0)), true, true},
      {"380 by 381", encode_png(solid_image(380, 381, kWhite)), false, false},
      {"760 by 570 in the old colours", encode_png(make_image(760, 570, [](std::uint32_t, std::uint32_t y) {
         // Same colours and band as the old card but a different height, so colours alone must not
         // match.
         return y >= 248 && y < 254 ? RgbColour{0x00, 0xD2, 0x6A} : RgbColour{0x06, 0x0A, 0x12};
       })), false, false},
      {"380 by 380 cut after its start marker", Bytes(square.begin(), square.begin() + 2), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::media::is_legacy_placeholder(c.bytes), c.legacy) << c.what;
    EXPECT_EQ(kv::media::is_square_380(c.bytes), c.square) << c.what;
  }
}

// A poster narrower or lower than 32 pixels is refused; 32 itself is enough, on either side.
TEST(FitShellImage, RefusesPostersUnder32PixelsOnEitherSide) {
  struct Case {
    std::uint32_t width, height;
    bool fitted;
  };
  const Case cases[] = {
      {31, 100, false}, {100, 31, false}, {31, 31, false}, {1, 1, false}, {20, 40, false},
      {32, 32, true},   {32, 1000, true}, {1000, 32, true},
  };
  for (const auto& c : cases) {
    for (const auto& [format, bytes] : {std::pair{"jpeg", encode_jpeg(solid_image(c.width, c.height, kRed))},
                                        std::pair{"png", encode_png(solid_image(c.width, c.height, kRed))}}) {
      auto fitted = kv::media::fit_shell_image(bytes, "video");
      EXPECT_EQ(fitted.has_value(), c.fitted) << c.width << "x" << c.height << " " << format;
      // The path is never created; the picture comes from the poster alone.
      auto thumbnail = make_thumbnail("clip.mp4", "video", "clip.mp4", poster_of(bytes));
      EXPECT_EQ(thumbnail == kv::media::placeholder_card("video", "clip.mp4"), !c.fitted) << c.width << "x" << c.height;
      if (c.fitted) {
        // Even the thinnest results cover the centre: 32 by 1000 shrinks to about 18 pixels wide,
        // and 1000 by 32 to about 24 high.
        EXPECT_TRUE(near(decode_jpeg_rgb(thumbnail).at(380, 285), kRed, 8)) << c.width << "x" << c.height;
      }
    }
  }
}

TEST(StoredThumbnails, DataUrlsUseStandardPaddedBase64) {
  // Lengths 0 to 6 cover every padding case. The last entry gives the six-bit values 63, 63, 59
  // and 61, and 63 must come out as a slash, which the URL-safe alphabet would write as an
  // underscore.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"}};
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(kv::media::jpeg_data_url(as_bytes(raw)), std::string("data:image/jpeg;base64,") + encoded);
  }
}
