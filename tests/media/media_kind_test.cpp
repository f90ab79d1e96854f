/*
 * Pins the rules that sort a file into a media kind by its name and cap its size by that kind,
 * using tables of inputs and expected results.
 */
#include <gtest/gtest.h>

#include "media/media_kind.h"

using kv::media::check_media_size;
using kv::media::media_kind_from_name;

TEST(MediaKind, ComesFromTheTextAfterTheLastDotInAnyCase) {
  // Without a dot the whole name is taken as the extension, so a bare "mp4" is video; an empty
  // extension or an unlisted one such as gz falls back to document.
  const std::pair<const char*, const char*> cases[] = {
      {"README", "document"},   {"mp4", "video"},         {"Photo.JPG", "image"},   {"clip.MKV", "video"},
      {"old.avi", "video"},     {"song.flac", "audio"},   {"take.AIFF", "audio"},   {"a.b.wav", "audio"},
      {"scan.heic", "image"},   {"photo.webp", "image"},  {"page.tiff", "image"},   {"report.PDF", "pdf"},
      {"notes.docx", "document"}, {"picture.jfif", "document"}, {"", "document"}, {"ends-with-dot.", "document"},
      {"archive.tar.gz", "document"}, {".mp3", "audio"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(media_kind_from_name(name), kind) << name;
}

TEST(MediaKind, SizeLimitsAdmitExactlyTheLimitAndNameTheKindWhenRefusing) {
  constexpr std::uint64_t GiB = 1073741824ULL;
  const char* video = "This video is over 2 GB. The lab seals video up to 2 GB.";
  const char* audio = "This audio is over 1 GB. The lab seals audio up to 1 GB.";
  const char* other = "This file is over 2 GB. Split it into parts that still belong to one collection.";
  struct Case {
    const char* kind;
    std::uint64_t size;
    const char* refusal;  // nullptr: admitted
  };
  // Audio of 2 GiB is refused although the same size passes for video and image. UINT64_MAX shows
  // that the comparison holds at the top of the range without wrapping.
  const Case cases[] = {
      {"video", 2 * GiB, nullptr}, {"video", 2 * GiB + 1, video}, {"audio", GiB, nullptr},
      {"audio", GiB + 1, audio},   {"audio", 2 * GiB, audio},     {"image", 2 * GiB, nullptr},
      {"image", 2 * GiB + 1, other}, {"pdf", 2 * GiB + 1, other}, {"document", UINT64_MAX, other},
      {"document", 0, nullptr},
  };
  for (const auto& c : cases) {
    auto result = check_media_size(c.kind, c.size);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.kind << " " << c.size;
    } else {
      ASSERT_FALSE(result.has_value()) << c.kind << " " << c.size;
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
  EXPECT_EQ(kv::media::media_byte_limit("audio"), GiB);
  // A text that is not one of the kinds gets the general 2 GiB limit rather than an error.
  EXPECT_EQ(kv::media::media_byte_limit("anything"), 2 * GiB);
}
