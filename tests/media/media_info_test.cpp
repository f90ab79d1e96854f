/*
 * Checks what read_media_info reports for files on disk and how serialize_media_info writes the
 * result as JSON. The read tests put files into a fresh temporary folder, under names chosen for
 * their extension, and compare the returned fields. The extension matters as much as the bytes,
 * because it selects both the media kind and the header reader. A file that cannot be measured is
 * still a success with empty optionals; missing paths, things that are not regular files and sizes
 * over the limit give an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "media/media_info.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"

using namespace mediatest;
using kv::media::MediaInfo;
using kv::media::read_media_info;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t GiB = 1073741824ULL;

// ftruncate stretches the empty file without writing data, so gigabytes take next to no space
// where sparse files are supported, and the content reads as zeros. A failed ASSERT leaves just
// this helper; the calling test carries on.
void make_sparse_file(const fs::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

}  // namespace

TEST(MediaInfoJson, KeepsKeyOrderAndLeavesOutWhatIsUnknown) {
  MediaInfo text{"notes.txt", 12, "document", "application/octet-stream", {}, {}, {}, "/home/a/notes.txt"};
  EXPECT_EQ(kv::media::serialize_media_info(text),
            R"({"filename":"notes.txt","byteSize":12,"mediaKind":"document","mimeType":"application/octet-stream",)"
            R"("localPath":"/home/a/notes.txt"})");

  MediaInfo clip{"clip.mp4", 5000000000ULL, "video", "application/octet-stream", 1920, 1080, 3.0, "/c.mp4"};
  EXPECT_EQ(kv::media::serialize_media_info(clip),
            R"({"filename":"clip.mp4","byteSize":5000000000,"mediaKind":"video","mimeType":"application/octet-stream",)"
            R"("width":1920,"height":1080,"durationSeconds":3.0,"localPath":"/c.mp4"})");

  // A duration that is set but not finite keeps its key and is written as null, unlike an unset
  // one, whose key is left out. In this table exponents begin at 1e16, while 9007199254740992.0
  // still has plain digits. The literal ending in 993 is 2^53 + 1, which a double cannot hold; it
  // rounds to the neighbour ending in 992 before the serializer sees it.
  const std::pair<double, const char*> durations[] = {
      {12.345, "12.345"}, {0.1, "0.1"}, {1.0 / 3.0, "0.3333333333333333"}, {INFINITY, "null"}, {NAN, "null"},
      {1e17, "1e17"}, {1e16, "1e16"}, {1.5e300, "1.5e300"}, {2.5e-7, "2.5e-7"}, {9007199254740993.0, "9007199254740992.0"},
      {0.0, "0.0"}};
  for (const auto& [seconds, written] : durations) {
    MediaInfo audio{"a.wav", 1, "audio", "application/octet-stream", {}, {}, seconds, "a"};
    const std::string json = kv::media::serialize_media_info(audio);
    // The comma after the number pins its end, so 0.1 cannot match a longer 0.10000000000000001.
    // It is there because localPath follows the duration.
    EXPECT_NE(json.find(std::string("\"durationSeconds\":") + written + ","), std::string::npos) << json;
    // Whatever the form, it reads back as the same number.
    if (std::isfinite(seconds)) {
      EXPECT_EQ(nlohmann::json::parse(json)["durationSeconds"].get<double>(), seconds) << json;
    }
  }
}

TEST(MediaInfoJson, EscapesTextsAndReplacesBytesThatAreNotUtf8) {
  // The lone byte E9 opens a three-byte UTF-8 sequence that never continues, so it becomes U+FFFD,
  // the bytes EF BF BD. The newline in the name comes out as the two characters backslash and n.
  MediaInfo odd{"a\"b\\c\n.txt", 1, "document", "application/octet-stream", {}, {}, {}, "/x/caf\xE9"};
  EXPECT_EQ(kv::media::serialize_media_info(odd),
            R"({"filename":"a\"b\\c\n.txt","byteSize":1,"mediaKind":"document","mimeType":"application/octet-stream",)"
            "\"localPath\":\"/x/caf\xEF\xBF\xBD\"}");
}

TEST(ReadMediaInfo, ReadsPictureSizesFromHeadersByExtension) {
  kvtest::TempDir tmp;
  const auto jpeg = encode_jpeg(solid_image(33, 17, {200, 10, 10}));
  const auto png = encode_png(solid_image(40, 21, {1, 2, 3}));
  const auto gif = encode_gif(7, 9, {{0, 0, 0}}, std::vector<std::uint8_t>(63, 0));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* kind;
    std::optional<std::uint32_t> width, height;
  };
  // The kind and the header reader are chosen separately: .jfif and .apng are measured although
  // their kind is document, and .heic is an image that is not measured. Foreign, cut-off or empty
  // content leaves both sizes unset and the call still succeeds.
  const Case cases[] = {
      {"Photo.JPG", jpeg, "image", 33, 17},
      {"picture.jfif", jpeg, "document", 33, 17},
      {"photo.jpeg", with_exif_orientation(jpeg, 6), "image", 33, 17},  // the stored size, not turned
      {"shot.png", png, "image", 40, 21},
      {"moving.apng", png, "document", 40, 21},
      {"anim.GIF", gif, "image", 7, 9},
      {"photo.webp", as_bytes("RIFF\x10\0\0\0WEBPVP8 "), "image", {}, {}},
      {"scan.heic", jpeg, "image", {}, {}},  // only the extension chooses the header reader
      {"png-in-disguise.gif", png, "image", {}, {}},
      {"broken.jpg", as_bytes("\xFF\xD8\xFF\xE0\x00"), "image", {}, {}},
      {"empty.png", {}, "image", {}, {}},
      {"notes.txt", jpeg, "document", {}, {}},
  };
  for (const auto& c : cases) {
    kvtest::write_file(tmp / c.name, as_string(c.bytes));
    auto info = read_media_info(tmp / c.name);
    ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error();
    EXPECT_EQ(info->filename, c.name);
    EXPECT_EQ(info->byte_size, c.bytes.size()) << c.name;
    EXPECT_EQ(info->media_kind, c.kind) << c.name;
    EXPECT_EQ(info->mime_type, "application/octet-stream");
    EXPECT_EQ(info->width, c.width) << c.name;
    EXPECT_EQ(info->height, c.height) << c.name;
    EXPECT_EQ(info->duration_seconds, std::nullopt) << c.name;
    EXPECT_EQ(info->local_path, (tmp / c.name).string());
  }
}

TEST(ReadMediaInfo, JpegHeaderWalkSkipsLargeSegmentsAndFindsProgressiveFrames) {
  kvtest::TempDir tmp;
  auto jpeg = encode_jpeg(solid_image(64, 48, {9, 9, 9}));
  // A 60 KiB comment segment and fill bytes before the next marker.
  std::string comment = "\xFF\xFE";
  // The length field counts its own two bytes: EA62 is 60002, followed by 60000 (EA60) letters.
  // The two closing FF bytes are the fill in front of the next marker.
  comment += std::string{'\xEA', '\x62'} + std::string(0xEA60, 'c') + "\xFF\xFF";
  Bytes padded(jpeg.begin(), jpeg.begin() + 2);
  padded.insert(padded.end(), comment.begin(), comment.end());
  padded.insert(padded.end(), jpeg.begin() + 2, jpeg.end());
  kvtest::write_file(tmp / "big-exif.jpg", as_string(padded));
  auto info = read_media_info(tmp / "big-exif.jpg");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 64u);
  EXPECT_EQ(info->height, 48u);

  // A progressive frame header (SOF2) counts as well; a zero height does not.
  const std::string sof2 = std::string("\xFF\xD8\xFF\xC2\x00\x11\x08", 7) + std::string("\x01\x2C\x00\xC8", 4) + std::string(12, '\x01');
  kvtest::write_file(tmp / "prog.jpg", sof2);
  info = read_media_info(tmp / "prog.jpg");
  // A frame header stores the height first: 01 2C is 300 and 00 C8 is 200. The byte counts given
  // to the string constructors above keep the zero bytes, which would otherwise end the text.
  EXPECT_EQ(info->width, 200u);
  EXPECT_EQ(info->height, 300u);
  const std::string zero = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08", 7) + std::string("\x00\x00\x00\xC8", 4) + std::string(12, '\x01');
  kvtest::write_file(tmp / "dnl.jpg", zero);
  EXPECT_EQ(read_media_info(tmp / "dnl.jpg")->width, std::nullopt);
}

TEST(ReadMediaInfo, ReadsPlayingTimeOfWavAndMp4Only) {
  kvtest::TempDir tmp;
  // 12000 data bytes at 8000 bytes a second play for 1.5 seconds; below, 12345 units at 1000 a
  // second give 12.345.
  const std::string wav = riff_wave_header() + wav_fmt_chunk(8000) + wav_chunk("data", std::string(12000, '\0'));
  const std::string mp4 = mp4_box("ftyp", "isom") + mp4_box("moov", mvhd_v0(1000, 12345));
  const std::pair<const char*, std::string> files[] = {
      {"take.WAV", wav}, {"clip.mp4", mp4}, {"clip.mov", mp4}, {"clip.mkv", "\x1A\x45\xDF\xA3" + std::string(64, '\0')},
      {"voice.m4a", mp4}, {"not-audio.txt", wav}, {"wave.flac", wav}};
  // Entry i belongs to files[i], so the two lists must change together. The .m4a, .txt and .flac
  // files hold readable headers; their extension alone leaves the duration unset.
  const std::optional<double> expected[] = {1.5, 12.345, 12.345, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    kvtest::write_file(tmp / files[i].first, files[i].second);
    auto info = read_media_info(tmp / files[i].first);
    ASSERT_TRUE(info) << files[i].first;
    EXPECT_EQ(info->duration_seconds, expected[i]) << files[i].first;
  }
}

TEST(ReadMediaInfo, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
  kvtest::TempDir tmp;
  fs::create_directory(tmp / "folder.mp4");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
  // opening the pipe before looking at its type would hang the test.
  ASSERT_EQ(::mkfifo((tmp / "pipe.wav").c_str(), 0600), 0);
  for (const char* name : {"folder.mp4", "pipe.wav"}) {
    auto info = read_media_info(tmp / name);
    ASSERT_FALSE(info) << name;
    EXPECT_EQ(info.error(), "Choose a file.");
  }
  auto missing = read_media_info(tmp / "missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(ReadMediaInfo, FollowsALinkForItsMetadataAndItsHeaders) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "real.txt", "hello");
  kvtest::write_file(tmp / "real-photo", as_string(encode_jpeg(solid_image(33, 17, {1, 2, 3}))));
  kvtest::write_file(tmp / "real-song", riff_wave_header() + wav_fmt_chunk(8000) + wav_chunk("data", std::string(4000, '\0')));
  kvtest::write_file(tmp / "real-clip", mp4_box("moov", mvhd_v0(1000, 12345)));
  struct Case {
    const char* link;
    const char* target;
    std::uint64_t size;
    std::optional<std::uint32_t> width;
    std::optional<double> seconds;
  };
  // The photo, song and clip targets have no extension, so a width or duration can only come from
  // the link's name. The expected sizes are those of the targets, not of the links themselves.
  const Case cases[] = {
      {"link.txt", "real.txt", 5, {}, {}},
      {"link.jpg", "real-photo", fs::file_size(tmp / "real-photo"), 33, {}},  // the link's name chooses the reader
      {"link.wav", "real-song", fs::file_size(tmp / "real-song"), {}, 0.5},
      {"link.mp4", "real-clip", fs::file_size(tmp / "real-clip"), {}, 12.345},
  };
  for (const auto& c : cases) {
    fs::create_symlink(tmp / c.target, tmp / c.link);
    auto info = read_media_info(tmp / c.link);
    ASSERT_TRUE(info) << c.link << ": " << info.error();
    EXPECT_EQ(info->filename, c.link);
    EXPECT_EQ(info->byte_size, c.size) << c.link;
    EXPECT_EQ(info->width, c.width) << c.link;
    EXPECT_EQ(info->duration_seconds, c.seconds) << c.link;
    EXPECT_EQ(info->local_path, (tmp / c.link).string()) << "the link, not its target";
  }
}

TEST(ReadMediaInfo, EnforcesTheSizeLimitOfTheKindOnSparseFiles) {
  kvtest::TempDir tmp;
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* refusal;
  };
  // The limits are inclusive: exactly 2 GiB of video passes and one byte more is refused. Audio
  // has half that limit, and pdf and png share one general message.
  const Case cases[] = {
      {"exact.mp4", 2 * GiB, nullptr},
      {"over.mp4", 2 * GiB + 1, "This video is over 2 GB. The lab seals video up to 2 GB."},
      {"exact.wav", GiB, nullptr},
      {"over.wav", GiB + 1, "This audio is over 1 GB. The lab seals audio up to 1 GB."},
      {"over.pdf", 2 * GiB + 1, "This file is over 2 GB. Split it into parts that still belong to one collection."},
      {"over.png", 2 * GiB + 1, "This file is over 2 GB. Split it into parts that still belong to one collection."},
  };
  for (const auto& c : cases) {
    make_sparse_file(tmp / c.name, c.size);
    auto info = read_media_info(tmp / c.name);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(info) << c.name << ": " << info.error();
      EXPECT_EQ(info->byte_size, c.size);
      EXPECT_EQ(info->duration_seconds, std::nullopt) << "all zeros: no header";
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error(), c.refusal);
    }
    fs::remove(tmp / c.name);
  }
}

TEST(ReadMediaInfo, DisplayNameReplacesSlashesAndFallsBackToFile) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "a\\b.txt", "x");
  // The file name on disk contains one real backslash, which Linux allows; the display name shows
  // it as an underscore.
  EXPECT_EQ(read_media_info(tmp / "a\\b.txt")->filename, "a_b.txt");

  const std::string invalid = "caf\xE9.jpg";  // Latin-1, not UTF-8
  kvtest::write_file(tmp / invalid, "x");
  auto info = read_media_info(tmp / invalid);
  ASSERT_TRUE(info);
  // One bad byte gives up the whole name, and with it the .jpg that would have made this an image.
  // In the path just the bad byte is replaced, so that text no longer names the file on disk.
  EXPECT_EQ(info->filename, "file");
  EXPECT_EQ(info->media_kind, "document") << "the kind comes from the display name";
  EXPECT_EQ(info->local_path, (tmp / "caf\xEF\xBF\xBD.jpg").string());
  EXPECT_NO_THROW(kv::media::serialize_media_info(*info));

  EXPECT_EQ(kv::media::media_display_name("/"), "file");
  EXPECT_EQ(kv::media::media_display_name("x/.."), "file");
  EXPECT_EQ(kv::media::media_display_name("x/."), "file");
  EXPECT_EQ(kv::media::media_display_name("Résumé.PDF"), "Résumé.PDF");
}
