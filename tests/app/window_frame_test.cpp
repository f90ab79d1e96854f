// The window's remembered size and its place on the primary monitor: the frame file's text scan, the
// placement on large and small monitors, the rounding of a saved size, and the file itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/text_trim.h"
#include "app/window_frame.h"
#include "support/temp_dir.h"

namespace {

using kv::app::FrameSize;
using kv::app::LogicalSize;
using kv::app::Monitor;
using kv::app::Placement;
using kv::app::WindowState;

TEST(FrameValue, ReadsTheNumberAfterTheQuotedKeyAndColon) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<double> expected;
  };
  // The expected value is the run of digits and dots that follows the quoted key, its colon and
  // any white space. The run has to be a number as a whole: "1.2.3" gives nothing, while "1e3"
  // ends at the letter and gives 1.
  const Case cases[] = {
      {R"({"width":1280,"height":800})", "width", 1280},
      {R"({"width":1280,"height":800})", "height", 800},
      {R"({"height":700,"width":1100})", "width", 1100},
      {"{\"width\": \t\n1024.5,\"height\":1}", "width", 1024.5},
      {"{\"width\":\u00a01200}", "width", 1200},  // a no-break space is white space too
      {R"({"width":.5})", "width", 0.5},
      {R"({"width":7.})", "width", 7},
      {R"({"width":"1280"})", "width", std::nullopt},  // a text, not a number
      {R"({"width" :1280})", "width", std::nullopt},   // a space before the colon
      {R"({"width":-1280})", "width", std::nullopt},   // a sign is not part of the run
      {R"({"width":1.2.3})", "width", std::nullopt},
      {R"({"width":.})", "width", std::nullopt},
      {R"({"width":})", "width", std::nullopt},
      {R"({"height":800})", "width", std::nullopt},
      {R"({"mywidth":5,"width":6})", "width", 6},       // the needle includes the opening quote
      {R"({"width":1e3})", "width", 1},                 // the run stops at the letter
      {R"({"width":900,"width":1000})", "width", 900},  // the first occurrence counts
      {"", "width", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::app::read_frame_value(c.text, c.key), c.expected) << c.text << " / " << c.key;
  }
}

TEST(FrameValue, BothValuesOrNeither) {
  // The result puts the width first whatever the order in the text.
  EXPECT_EQ(kv::app::parse_window_frame(R"({"height":700,"width":1100})"), (LogicalSize{1100, 700}));
  // The height of 700 is readable, yet it is dropped with the unreadable width, so a half-read
  // size never reaches the placement.
  EXPECT_EQ(kv::app::parse_window_frame(R"({"width":"1280","height":700})"), std::nullopt);
  EXPECT_EQ(kv::app::parse_window_frame(R"({"width":1280})"), std::nullopt);
}

TEST(Placement, LargeMonitorsCentreTheRememberedSizeWithinItsLimits) {
  struct Case {
    const char* name;
    Monitor monitor;
    std::optional<LogicalSize> remembered;
    Placement expected;
  };
  const Monitor full_hd{0, 0, 1920, 1080, 1.0};
  // The place is the monitor's origin plus half the space left over: (1920 - 1280) / 2 = 320 and
  // (1080 - 800) / 2 = 140. With the origin at 1920, 200 that becomes 2240, 340. Scale 2 first
  // turns 3840 by 2160 into 1920 by 1080, and an origin of 3840 into 1920. On 1100 by 640 even the
  // default size is cut to 0.9, which gives 990 by 576.
  const Case cases[] = {
      {"default size", full_hd, std::nullopt, {false, {1280, 800}, 320, 140}},
      {"too large is cut to 0.9", full_hd, LogicalSize{3000, 2000}, {false, {1728, 972}, 96, 54}},
      {"too small is raised to the minimum", full_hd, LogicalSize{500, 300}, {false, {960, 520}, 480, 280}},
      {"remembered", full_hd, LogicalSize{1100, 700}, {false, {1100, 700}, 410, 190}},
      {"origin of a second monitor", {1920, 200, 1920, 1080, 1.0}, std::nullopt, {false, {1280, 800}, 2240, 340}},
      {"scale 2 halves the monitor", {0, 0, 3840, 2160, 2.0}, std::nullopt, {false, {1280, 800}, 320, 140}},
      {"scale 2 halves the origin too", {3840, 0, 3840, 2160, 2.0}, std::nullopt, {false, {1280, 800}, 2240, 140}},
      {"scale below 1 counts as 1", {0, 0, 1920, 1080, 0.5}, std::nullopt, {false, {1280, 800}, 320, 140}},
      {"exactly 1100 by 640", {0, 0, 1100, 640, 1.0}, std::nullopt, {false, {990, 576}, 55, 32}},
  };
  for (const Case& c : cases) {
    const Placement placed = kv::app::place_main_window(c.monitor, c.remembered);
    EXPECT_FALSE(placed.maximise) << c.name;
    // The factor 0.9 and the divisions by the scale are not exact in binary, so the comparison
    // allows for a tiny rounding difference.
    EXPECT_DOUBLE_EQ(placed.size.width, c.expected.size.width) << c.name;
    EXPECT_DOUBLE_EQ(placed.size.height, c.expected.size.height) << c.name;
    EXPECT_DOUBLE_EQ(placed.x, c.expected.x) << c.name;
    EXPECT_DOUBLE_EQ(placed.y, c.expected.y) << c.name;
  }
}

TEST(Placement, SmallMonitorsMaximise) {
  // 1366 by 768 at 1.25 is 1092.8 by 614.4 logical pixels: too small on both sides.
  for (const Monitor& monitor : {Monitor{0, 0, 1366, 768, 1.25}, Monitor{0, 0, 1099, 1080, 1.0},
                                 Monitor{0, 0, 1920, 639, 1.0}, Monitor{0, 0, 2560, 1440, 2.5}}) {
    EXPECT_TRUE(kv::app::place_main_window(monitor, LogicalSize{1280, 800}).maximise)
        << monitor.width << "x" << monitor.height << "@" << monitor.scale;
  }
}

TEST(SavedSize, RoundsTheLogicalInnerSizeAndSkipsWhatMustNotBeRemembered) {
  struct Case {
    const char* name;
    WindowState state;
    std::optional<FrameSize> expected;
  };
  // The size is divided by the scale and then rounded: 1921 / 1.5 is about 1280.67 and gives 1281.
  // Halves go to the even neighbour, so 2561 / 2 = 1280.5 gives 1280 but 2563 / 2 = 1281.5 gives
  // 1282. The minimum is checked before rounding, for 519.9 would otherwise round up to 520 and be
  // saved.
  const Case cases[] = {
      {"plain", {false, false, 1100, 700, 1.0}, FrameSize{1100, 700}},
      {"scale 1.5", {false, false, 1921, 1201, 1.5}, FrameSize{1281, 801}},
      {"halfway rounds to even (down)", {false, false, 2561, 1601, 2.0}, FrameSize{1280, 800}},
      {"halfway rounds to even (up)", {false, false, 2563, 1603, 2.0}, FrameSize{1282, 802}},
      {"unreadable scale counts as 1", {false, false, 1200, 700, std::nullopt}, FrameSize{1200, 700}},
      {"scale below 1 counts as 1", {false, false, 1200, 700, 0.5}, FrameSize{1200, 700}},
      {"exactly the minimum", {false, false, 960, 520, 1.0}, FrameSize{960, 520}},
      {"too narrow", {false, false, 900, 700, 1.0}, std::nullopt},
      {"too low", {false, false, 1200, 519.9, 1.0}, std::nullopt},
      {"maximised", {true, false, 1920, 1050, 1.0}, std::nullopt},
      {"minimised", {false, true, 1280, 800, 1.0}, std::nullopt},
      {"zero size", {false, false, 0, 0, 1.0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::app::size_to_save(c.state), c.expected) << c.name;
  EXPECT_EQ(kv::app::window_frame_text({1100, 700}), "{\"width\":1100,\"height\":700}\n");
}

class FrameFile : public ::testing::Test {
 protected:
  // The frame path is built from APPDATA, so pointing it into temp_ keeps the tests away from a
  // real saved size. The last argument, 1, replaces a value that is already set.
  void SetUp() override { setenv("APPDATA", (temp_ / "roaming").c_str(), 1); }
  std::filesystem::path frame() const { return temp_ / "roaming" / "com.kestrel.vault" / "window-frame.json"; }
  kvtest::TempDir temp_;
};

TEST_F(FrameFile, ASavedSizeIsReadBackAtTheNextStart) {
  EXPECT_EQ(kv::app::window_frame_path(), frame());
  EXPECT_EQ(kv::app::read_window_frame(), std::nullopt) << "nothing remembered yet";
  kv::app::save_window_frame({false, false, 1100, 700, 1.0});
  EXPECT_EQ(kvtest::read_file(frame()), "{\"width\":1100,\"height\":700}\n") << "the folder is created";
  EXPECT_EQ(kv::app::read_window_frame(), (LogicalSize{1100, 700}));
}

TEST_F(FrameFile, SizesThatAreNotRememberedLeaveTheFileAsItWas) {
  kvtest::write_file(frame(), "{\"width\":1200,\"height\":700}\n");
  // Each of these three calls fails for a different reason: a width below 960, a maximised window,
  // a minimised window. The last has a size that would otherwise be saved.
  kv::app::save_window_frame({false, false, 900, 700, 1.0});
  kv::app::save_window_frame({true, false, 1920, 1080, 1.0});
  kv::app::save_window_frame({false, true, 1300, 700, 1.0});
  EXPECT_EQ(kvtest::read_file(frame()), "{\"width\":1200,\"height\":700}\n");
  kv::app::save_window_frame({false, false, 1300, 750, 1.0});
  EXPECT_EQ(kvtest::read_file(frame()), "{\"width\":1300,\"height\":750}\n") << "every save replaces the file whole";
}

TEST_F(FrameFile, AnUnwritableFolderIsIgnored) {
  // A regular file takes the name of the folder, so the folder cannot be created and the frame
  // file can be neither written nor read.
  kvtest::write_file(temp_ / "roaming" / "com.kestrel.vault", "a file where the folder should be");
  kv::app::save_window_frame({false, false, 1100, 700, 1.0});  // must not throw or crash
  EXPECT_EQ(kv::app::read_window_frame(), std::nullopt);
}

// The frame file is read and replaced through the file floor: what is not a regular file of its own
// is never read (a FIFO would hang the start) nor written through (a link would redirect the save).
TEST_F(FrameFile, ALinkOrAFifoInItsPlaceIsNeitherReadNorWrittenThrough) {
  const std::filesystem::path outside = temp_ / "outside.json";
  kvtest::write_file(outside, "{\"width\":1200,\"height\":700}\n");
  std::filesystem::create_directories(frame().parent_path());
  std::filesystem::create_symlink(outside, frame());
  // The target holds a valid frame, so a result here would mean that the link had been followed.
  EXPECT_EQ(kv::app::read_window_frame(), std::nullopt);
  // The save puts a new regular file in place of the link, which is why the target keeps its 1200
  // by 700 and the next read finds 1100 by 700.
  kv::app::save_window_frame({false, false, 1100, 700, 1.0});
  EXPECT_EQ(kvtest::read_file(outside), "{\"width\":1200,\"height\":700}\n") << "the link's target is untouched";
  EXPECT_FALSE(std::filesystem::is_symlink(frame()));
  EXPECT_EQ(kv::app::read_window_frame(), (LogicalSize{1100, 700}));

  std::filesystem::remove(frame());
  // Opening a FIFO for reading normally blocks until a writer opens it. No one writes here, so a
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(frame().c_str(), 0600), 0);
  EXPECT_EQ(kv::app::read_window_frame(), std::nullopt) << "returns at once, without a writer";
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  EXPECT_EQ(kv::app::trim_space(" 0.1.7\n"), "0.1.7");
  // These spaces take two or three bytes each in UTF-8, so trimming has to go by whole characters
  // and not by single bytes.
  EXPECT_EQ(kv::app::trim_space("\u3000\u00a00.1.7\u2028\t"), "0.1.7");
  EXPECT_EQ(kv::app::trim_space("0. 1.7"), "0. 1.7");
  // The invalid byte at each end stops the trimming, so the spaces behind it stay as well.
  EXPECT_EQ(kv::app::trim_space("\xff 0.1.7 \xff"), "\xff 0.1.7 \xff") << "invalid bytes are not white space";
  EXPECT_EQ(kv::app::trim_space(" \n "), "");
  EXPECT_EQ(kv::app::trim_start_space("  x  "), "x  ");
}

}  // namespace
