/*
 * Makes poster pictures from videos, PDF pages and office files and checks their sizes, placement
 * and colours after decoding them again. Most tests write a file into a temporary folder, run it
 * through the installed decoders by way of a bounded process launcher, and expect either a JPEG or
 * nothing. Others replace the decoders with misbehaving scripts, or limit the memory of a forked
 * child, to show that failures stay contained. The last test needs no process: it feeds raw pixels
 * straight to the JPEG conversion.
 */
#include "media/shell_thumbnail.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>

#include "document_fixtures.h"
#include "media/card.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using doctest_fixtures::make_pdf;
using doctest_fixtures::make_video;
using doctest_fixtures::write_script;
using doctest_fixtures::write_zip;
using kv::media::PosterPrograms;
using mediatest::Box;
using mediatest::RgbColour;

// Videos are expected on the dark card and pages and documents on the white one. The right colour
// matters when measuring, because content_box takes whatever differs from it as the picture.
constexpr RgbColour kDark{0x15, 0x23, 0x3D};
constexpr RgbColour kWhite{0xFF, 0xFF, 0xFF};

PosterPrograms real_programs() { return PosterPrograms{"/usr/bin/ffmpeg", "/usr/bin/pdftoppm", {}}; }

std::string png_of(std::uint32_t width, std::uint32_t height, RgbColour colour) {
  return mediatest::as_string(mediatest::encode_png(mediatest::solid_image(width, height, colour)));
}
std::string jpeg_of(std::uint32_t width, std::uint32_t height, RgbColour colour) {
  return mediatest::as_string(mediatest::encode_jpeg(mediatest::solid_image(width, height, colour)));
}

class ShellPosters : public ::testing::Test {
 protected:
  // The poster of `name` through the real decoders, or nothing.
  std::optional<kv::media::JpegBytes> poster(const std::string& name, const PosterPrograms& programs = real_programs()) {
    return kv::media::shell_thumbnail(launcher_, programs, folder_ / name);
  }

  kv::platform::ProcessLauncher launcher_ = kv::platform::bounded_process_launcher();
  kvtest::TempDir folder_;
};

TEST_F(ShellPosters, VideosPagesAndOfficePreviewsBecomeCardsOfTheirKind) {
  make_video(folder_ / "wide.mp4", 1920, 1080);
  make_video(folder_ / "clip.MKV", 640, 480);
  kvtest::write_file(folder_ / "letter.pdf", make_pdf(612, 792));
  write_zip(folder_ / "notes.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                    {"Thumbnails/thumbnail.png", png_of(256, 181, {0x30, 0x60, 0xC0})}});
  write_zip(folder_ / "report.docx", {{"docProps/thumbnail.jpeg", jpeg_of(300, 200, {0x30, 0x60, 0xC0})}});
  struct Case {
    const char* name;
    const char* kind;
    RgbColour background;
    Box box;
  };
  // Each picture is scaled to fit 760 by 570 and centred, with odd margins rounded down. 1920 by
  // 1080 becomes 760 by 427.5, rounded to 428, and (570 - 428) / 2 leaves 71 above. The 256 by 181
  // preview becomes 760 by 537 with 16 above. The page is limited by its height: 760 × 570 / 984
  // is 440 wide, with 160 on the left.
  const Case cases[] = {
      {"wide.mp4", "video", kDark, {0, 71, 760, 428}},
      {"clip.MKV", "video", kDark, {0, 0, 760, 570}},  // the extension is compared in lower case
      // pdftoppm renders 612 by 792 points 760 by 984 pixels.
      {"letter.pdf", "pdf", kWhite, {160, 0, 440, 570}},
      {"notes.odt", "document", kWhite, {0, 16, 760, 537}},
      {"report.docx", "document", kWhite, {0, 31, 760, 507}},
  };
  for (const Case& item : cases) {
    const auto jpeg = kv::media::make_thumbnail(folder_ / item.name, item.kind, item.name,
                                                kv::media::shell_poster_source(launcher_, real_programs()));
    const kv::media::RgbImage card = mediatest::decode_jpeg_rgb(jpeg);
    // The size is asserted first, because the expected boxes hold only for a card of 760 by 570.
    ASSERT_EQ(card.width, 760u) << item.name;
    ASSERT_EQ(card.height, 570u) << item.name;
    EXPECT_EQ(mediatest::content_box(card, item.background), item.box) << item.name;
  }
}

TEST_F(ShellPosters, APdfWhoseFontIsNotEmbeddedStillShowsItsText) {
  // A white page: only the text differs from the card.
  kvtest::write_file(folder_ / "text.pdf", make_pdf(612, 792, "1 1 1"));
  const auto jpeg = poster("text.pdf");
  ASSERT_TRUE(jpeg);
  const kv::media::RgbImage page = mediatest::decode_jpeg_rgb(*jpeg);
  EXPECT_EQ(page.width, 760u);
  // 792 × 760 / 612 is 983.5, rounded up. This is the poster itself, not yet fitted on a card, so
  // it may be taller than 570.
  EXPECT_EQ(page.height, 984u);
  const Box text = mediatest::content_box(page, kWhite);
  // At 760 pixels for 612 points the text comes to about 270 pixels, so 200 leaves room for a
  // substitute font while an empty page still fails. The height limit accepts a single line only.
  EXPECT_GT(text.width, 200u) << text;  // "Poster text" at 36 points is about 220 points wide
  EXPECT_LT(text.height, 80u) << text;
}

TEST_F(ShellPosters, FilesWithoutARealPosterGiveNothing) {
  // This video, the banner page and the icon below can all be decoded but are small: 120 by 90
  // pixels, 612 by 100 points and 100 by 80 pixels. They must give nothing, just as the damaged
  // files do.
  make_video(folder_ / "tiny.mp4", 120, 90);
  kvtest::write_file(folder_ / "banner.pdf", make_pdf(612, 100));
  kvtest::write_file(folder_ / "broken.pdf", "%PDF-1.4\nnot a document\n");
  kvtest::write_file(folder_ / "notes.txt", "plain text");
  kvtest::write_file(folder_ / "fake.docx", "not a zip archive");
  write_zip(folder_ / "bare.odt", {{"content.xml", "<office:document-content/>"}});
  write_zip(folder_ / "icon.docx", {{"docProps/thumbnail.png", png_of(100, 80, {0x30, 0x60, 0xC0})}});
  write_zip(folder_ / "drawing.docx", {{"docProps/thumbnail.emf", std::string(4096, 'E')}});
  // A few kilobytes that inflate past the entry limit: read to 8 MiB + 1 bytes, never further.
  write_zip(folder_ / "bomb.odt", {{"Thumbnails/thumbnail.png", "\x89PNG\r\n\x1a\n" + std::string(64 << 20, '\0')}});
  // missing.mp4 is never created, so it covers a path that does not exist.
  const char* names[] = {"tiny.mp4",  "banner.pdf", "broken.pdf",   "notes.txt", "fake.docx",
                         "bare.odt",  "icon.docx",  "drawing.docx", "bomb.odt",  "missing.mp4"};
  for (const char* name : names) EXPECT_FALSE(poster(name)) << name;

  // Without a poster, a document keeps the placeholder card.
  EXPECT_EQ(kv::media::make_thumbnail(folder_ / "notes.txt", "document", "notes.txt",
                                      kv::media::shell_poster_source(launcher_, real_programs())),
            kv::media::placeholder_card("document", "notes.txt"));
}

TEST_F(ShellPosters, AVideoThatNamesOtherFilesShowsNoneOfThem) {
  make_video(folder_ / "real.mp4", 640, 360);
  // The control: this video does give a poster. When the lists below give none, it is because they
  // were not followed and not because the video or the decoder failed.
  ASSERT_TRUE(poster("real.mp4"));
  const std::string real = (folder_ / "real.mp4").string();
  kvtest::write_file(folder_ / "playlist.mp4",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + real + "\n#EXT-X-ENDLIST\n");
  kvtest::write_file(folder_ / "list.mp4", "ffconcat version 1.0\nfile '" + real + "'\n");
  // A relative name would be found beside the list itself, so refusing absolute paths alone would
  // not be enough.
  kvtest::write_file(folder_ / "relative.mov", "#EXTM3U\n#EXTINF:10,\nreal.mp4\n#EXT-X-ENDLIST\n");
  for (const char* name : {"playlist.mp4", "list.mp4", "relative.mov"}) EXPECT_FALSE(poster(name)) << name;
}

TEST_F(ShellPosters, A4kVideoFitsTheChildsMemoryLimit) {
  make_video(folder_ / "uhd.mp4", 3840, 2160);
  const auto jpeg = poster("uhd.mp4");
  ASSERT_TRUE(jpeg);
  const kv::media::RgbImage frame = mediatest::decode_jpeg_rgb(*jpeg);
  EXPECT_EQ(frame.width, 760u);
  // 2160 × 760 / 3840 is 427.5, rounded up as for the smaller video.
  EXPECT_EQ(frame.height, 428u);
}

// The preview picture of an office file is decoded in the program with the photo decoder's bounds:
// a large preview needs about the memory of its pixels once, not copies of them in other channel
// orders. Run in a child process whose address space has room for little more than one copy.
TEST_F(ShellPosters, AHugeOfficePreviewNeedsTheMemoryOfItsPixelsOnce) {
  constexpr std::uint32_t kSide = 6'000;  // 108 MB of RGB pixels, 144 MB as BGRA
  write_zip(folder_ / "big.docx", {{"docProps/thumbnail.png", png_of(kSide, kSide, {0x30, 0x60, 0xC0})}});
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers reserve address space of their own, so no limit can be set: the large decode is
  // still run, for the memory errors they catch.
  ASSERT_TRUE(poster("big.docx"));
  return;
#endif
  // The limit is set in a forked child because it holds for the whole process and would starve the
  // tests that follow.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    // The first field of statm is the address space in use, in pages. The room added to it is
    // 230,686,720 bytes: one RGB copy of 108,000,000 fits with space to work in, but RGB and BGRA
    // together, 252,000,000, do not.
    const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (220ull << 20);
    const rlimit limit{room, room};
    // An unread page count would make the limit far smaller than what is already mapped, so it
    // ends with its own code and is not mistaken for a decoder out of memory.
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    // Each way out of the child goes through _exit, which runs no destructors. The temporary
    // folder is therefore not removed under the parent, and the child does not go on to run
    // further tests.
    try {
      ::_exit(poster("big.docx") ? 0 : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only after a normal end, so a signal is reported here first.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no poster, 2: out of memory, 3: no limit set";
}

TEST_F(ShellPosters, DecodersThatHangCrashOrFloodGiveNothingInTime) {
  make_video(folder_ / "clip.mp4", 640, 360);
  kvtest::write_file(folder_ / "page.pdf", make_pdf(612, 792));
  struct Case {
    const char* name;
    const char* script;
  };
  // The first script leaves a second sleep in the background, which outlives its shell unless the
  // whole group is ended. The second uses processor time and the fourth writes without end. The
  // last prints a header promising 760 × 428 × 4 = 1,301,120 bytes and sends none of them.
  const Case cases[] = {
      {"hangs", "sleep 60 & sleep 60"},
      {"spins", "while :; do :; done"},
      {"crashes", "kill -SEGV $$"},
      {"floods", "exec yes"},
      {"prints a broken picture", "printf 'P7\\nWIDTH 760\\nHEIGHT 428\\nDEPTH 4\\nMAXVAL 255\\nENDHDR\\n'"},
  };
  for (const Case& item : cases) {
    const auto program = write_script(folder_ / (std::string("decoder-") + item.name), item.script);
    // The one script stands in for both decoders, so the video and the PDF path each meet every
    // kind of failure.
    PosterPrograms programs{program, program, {}};
    programs.limits.deadline = 1s;
    programs.limits.cpu_seconds = 1;
    for (const char* file : {"clip.mp4", "page.pdf"}) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(kv::media::shell_thumbnail(launcher_, programs, folder_ / file)) << item.name << " " << file;
      // The deadline is one second; the rest allows for starting and ending processes. It stays
      // far below the 60 seconds that the hanging script would take.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << item.name << " " << file;
    }
  }
}

TEST(BgraToJpeg, AlphaIsHonouredOnlyWhenThePictureHasAny) {
  constexpr RgbColour kBackground{0x06, 0x0A, 0x12};
  struct Case {
    const char* name;
    std::uint8_t alpha;
    RgbColour expected;
  };
  // An alpha of 0 in every pixel is read as no alpha channel, not as fully transparent, so the
  // colours stay. At 128 the quotients are 130.98, 69.2 and 8.96, and each is cut to a whole
  // number: 130, 69 and 8.
  const Case cases[] = {
      {"no alpha at all: colours as they are", 0, {0xFF, 0x80, 0x00}},
      {"opaque", 255, {0xFF, 0x80, 0x00}},
      // (c × a + bg × (255 − a)) div 255: red (255×128 + 6×127)/255, green (128×128 + 10×127)/255, blue 18×127/255.
      {"half transparent over the background", 128, {130, 69, 8}},
  };
  for (const Case& item : cases) {
    std::vector<std::uint8_t> pixels;
    // The bytes go in as blue, green, red, alpha, so 00 80 FF is the orange that is expected as FF
    // 80 00.
    for (int i = 0; i < 16 * 16; ++i) pixels.insert(pixels.end(), {0x00, 0x80, 0xFF, item.alpha});
    const auto jpeg = kv::media::bgra_to_jpeg(pixels, 16, 16, kBackground);
    ASSERT_TRUE(jpeg) << item.name;
    const kv::media::RgbImage picture = mediatest::decode_jpeg_rgb(*jpeg);
    // JPEG is lossy, so a difference of 2 per channel is allowed.
    EXPECT_TRUE(mediatest::near(picture.at(8, 8), item.expected, 2)) << item.name;
  }
  // A 16 by 16 picture needs 1024 bytes and this has 1023. It must be refused before the last
  // pixel is read past the end.
  const std::vector<std::uint8_t> short_buffer(16 * 16 * 4 - 1, 0xFF);
  EXPECT_FALSE(kv::media::bgra_to_jpeg(short_buffer, 16, 16, kBackground));
  EXPECT_FALSE(kv::media::bgra_to_jpeg({}, 0, 16, kBackground));
  // The buffer has the right size for 70000 by 1, so only the width can be the reason: JPEG stores
  // a side in 16 bits, at most 65535.
  EXPECT_FALSE(kv::media::bgra_to_jpeg(std::vector<std::uint8_t>(70000 * 4, 0xFF), 70000, 1, kBackground));
}

}  // namespace
