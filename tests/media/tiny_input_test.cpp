#include <gtest/gtest.h>

#include "media/media_info.h"
#include "media/picture_decode.h"
#include "media/thumbnail.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"

using namespace mediatest;
using kv::media::PictureFormat;
namespace fs = std::filesystem;

namespace {

struct Sample {
  const char* name;  // its extension chooses the header reader
  const char* kind;
  Bytes bytes;
};

// One whole, valid file of each format the module reads; the tests feed every prefix of it.
std::vector<Sample> samples() {
  const std::string wav = riff_wave_header() + wav_fmt_chunk(8000) + wav_chunk("data", std::string(16, '\0'));
  const std::string mp4 = mp4_box("ftyp", "isom") + mp4_box("moov", mvhd_v0(1000, 12345));
  return {
      {"a.jpg", "image", with_exif_orientation(encode_jpeg(solid_image(9, 7, {10, 20, 30})), 6)},
      {"a.png", "image", png_with_exif_orientation(encode_png(solid_image(9, 7, {10, 20, 30})), 3)},
      {"a.gif", "image", encode_gif(9, 7, {{10, 20, 30}}, std::vector<std::uint8_t>(63, 0))},
      {"a.wav", "audio", as_bytes(wav)},
      {"a.mp4", "video", as_bytes(mp4)},
  };
}

const PictureFormat kFormats[] = {PictureFormat::jpeg, PictureFormat::png, PictureFormat::gif};

}  // namespace

// Empty bytes reach the decoders as a span with no data pointer at all; a decoder's read callback must
// not hand that pointer on. The sanitizer build turns such a slip into a failure.
TEST(TinyInput, DecodersAndStoredThumbnailChecksTakeEveryPrefixOfAValidFile) {
  for (const auto& sample : samples()) {
    for (std::size_t length = 0; length < sample.bytes.size(); ++length) {
      const Bytes prefix(sample.bytes.begin(), sample.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      for (PictureFormat format : kFormats) {
        auto decoded = kv::media::decode_picture(prefix, format);
        if (length == 0) {
          EXPECT_FALSE(decoded) << sample.name;
        }
        (void)kv::media::picture_orientation(prefix, format);
      }
      const bool undecodable = !kv::media::decode_picture(prefix, PictureFormat::jpeg) &&
                               !kv::media::decode_picture(prefix, PictureFormat::png) &&
                               !kv::media::decode_picture(prefix, PictureFormat::gif);
      if (undecodable) {
        EXPECT_TRUE(kv::media::is_square_380(prefix)) << sample.name << " cut at " << length;
        EXPECT_TRUE(kv::media::is_legacy_placeholder(prefix)) << sample.name << " cut at " << length;
      }
      EXPECT_FALSE(kv::media::fit_shell_image(prefix, "video")) << "9 by 7 is under 32 either way";
    }
  }
}

// A cut file still holds whole headers up to some point: a duration read from those is the whole
// file's, or there is none; nothing else may come out of it.
TEST(TinyInput, FileReadersTakeEmptyAndCutFiles) {
  kvtest::TempDir tmp;
  for (const auto& sample : samples()) {
    const fs::path path = tmp / sample.name;
    kvtest::write_file(path, as_string(sample.bytes));
    const auto whole = kv::media::read_media_info(path);
    ASSERT_TRUE(whole);
    for (std::size_t length = 0; length < sample.bytes.size(); ++length) {
      kvtest::write_file(path, std::string(sample.bytes.begin(), sample.bytes.begin() + static_cast<std::ptrdiff_t>(length)));

      auto info = kv::media::read_media_info(path);
      ASSERT_TRUE(info) << sample.name << " cut at " << length << ": " << info.error();
      EXPECT_EQ(info->byte_size, length);
      if (info->duration_seconds) {
        EXPECT_EQ(info->duration_seconds, whole->duration_seconds) << sample.name << " cut at " << length;
      }
      if (info->width) {
        EXPECT_EQ(info->width, whole->width) << sample.name << " cut at " << length;
      }
      if (length == 0) {
        EXPECT_EQ(info->width, std::nullopt) << sample.name;
        EXPECT_EQ(info->duration_seconds, std::nullopt) << sample.name;
      }

      auto file = kv::media::open_input_file(path, kv::platform::AtLink::refuse);
      ASSERT_TRUE(file);
      auto all = file->read_all();
      ASSERT_TRUE(all);
      EXPECT_EQ(all->size(), length);
    }
  }
}

TEST(TinyInput, EmptyAndCutPicturesGetThePlaceholderCard) {
  kvtest::TempDir tmp;
  for (const auto& sample : samples()) {
    if (std::string_view(sample.kind) != "image") continue;
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
      const fs::path path = tmp / sample.name;
      kvtest::write_file(path, std::string(sample.bytes.begin(), sample.bytes.begin() + static_cast<std::ptrdiff_t>(length)));
      EXPECT_EQ(kv::media::make_thumbnail(path, "image", sample.name), kv::media::placeholder_card("image", sample.name))
          << sample.name << " cut at " << length;
    }
  }
}
