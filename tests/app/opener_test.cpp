// Opening files and addresses with the desktop's default programs: a recorder program registered as the
// default for plain text and for a test scheme shows that the file or address arrives as one argument,
// untouched by any shell, and that a missing handler is an error. The desktop's settings are read from
// this test's own folders (XDG_DATA_HOME, XDG_CONFIG_HOME), set before anything reads them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/opener.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The desktop's folders are read once per process, so the whole suite shares one set of them.
class DesktopOpener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folders_ = new kvtest::TempDir;
    const kvtest::TempDir& temp = *folders_;
    setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
    const fs::path recorder = temp / "bin" / "record";
    kvtest::write_file(recorder,
                       "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$0.out.tmp\" && mv \"$0.out.tmp\" \"$0.out\"\n");
    fs::permissions(recorder, fs::perms::owner_all);
    kvtest::write_file(temp / "data" / "applications" / "kvtest-recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                           " %u\nMimeType=text/plain;x-scheme-handler/kvtest;\n");
    kvtest::write_file(temp / "config" / "mimeapps.list",
                       "[Default Applications]\ntext/plain=kvtest-recorder.desktop\n"
                       "x-scheme-handler/kvtest=kvtest-recorder.desktop\n");
  }
  static void TearDownTestSuite() {
    delete folders_;
    folders_ = nullptr;
  }

  void SetUp() override {
    output_ = (*folders_ / "bin" / "record").string() + ".out";
    fs::remove(output_);
  }

  // What the recorder was started with: "<argument count>|<first argument>"; empty after 10 s.
  std::string recorded() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(output_) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return kvtest::read_file(output_);
  }

  static inline kvtest::TempDir* folders_ = nullptr;
  kvtest::TempDir temp_;
  fs::path output_;
};

TEST_F(DesktopOpener, AFileReachesItsDefaultProgramAsOneArgumentWithoutAShell) {
  const fs::path file = temp_ / "notes $(touch pwned); a b.txt";
  kvtest::write_file(file, "plain text\n");
  const auto opened = kv::platform::desktop_opener().open_path(file);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const std::string seen = recorded();
  ASSERT_FALSE(seen.empty()) << "the default program was not started";
  EXPECT_EQ(seen.substr(0, 2), "1|") << seen;
  EXPECT_NE(seen.find("notes"), std::string::npos) << seen;
  EXPECT_FALSE(fs::exists(temp_ / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(DesktopOpener, AnAddressReachesTheHandlerOfItsScheme) {
  const std::string url = "kvtest://open/a?b=1&c=$(id);d";
  const auto opened = kv::platform::open_url_with_default_program(url);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(recorded(), "1|" + url);
}

TEST_F(DesktopOpener, WithoutAProgramForTheTypeOrARelativePathItIsAnError) {
  const auto unknown_scheme = kv::platform::open_url_with_default_program("kvtest-nobody://x");
  ASSERT_FALSE(unknown_scheme.has_value());
  EXPECT_FALSE(unknown_scheme.error().empty());

  const auto relative = kv::platform::open_path_with_default_program("notes.txt");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), kv::platform::kOpenPathNotAbsolute);
  EXPECT_FALSE(fs::exists(output_)) << "nothing was started";
}

TEST(RecordingOpener, RecordsEveryRequestAndAnswersItsScriptedFailure) {
  kv::platform::RecordingOpener recording;
  const kv::platform::Opener opener = recording.opener();
  EXPECT_TRUE(opener.open_url("https://example.invalid/").has_value());
  EXPECT_TRUE(opener.open_path("/tmp/a.pdf").has_value());
  recording.failure = "Failed to find a program.";
  const auto failed = opener.open_path("/tmp/b.pdf");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to find a program.");
  EXPECT_EQ(recording.urls, std::vector<std::string>{"https://example.invalid/"});
  EXPECT_EQ(recording.paths, (std::vector<fs::path>{"/tmp/a.pdf", "/tmp/b.pdf"}));
}

}  // namespace
