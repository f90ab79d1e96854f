// The panic record: its text, and what an uncaught exception, a fatal signal and a panic leave behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/panic.h"
#include "app/run.h"
#include "commands/frame.h"
#include "support/temp_dir.h"

namespace {

// The location is written as file:line:column. The colon after the column belongs to the message:
// with one, the text goes on with ":" and a second line, and without one it ends right after 12:5.
TEST(PanicRecord, TextNamesTheLocationAndTheMessage) {
  EXPECT_EQ(kv::app::panic_record_text({"src/app/run.cpp", 12, 5}, std::string("unable to start")),
            "panicked at src/app/run.cpp:12:5:\nunable to start\n");
  EXPECT_EQ(kv::app::panic_record_text({"src/app/run.cpp", 12, 5}, std::nullopt), "panicked at src/app/run.cpp:12:5\n");
}

// The tests write through the program's own functions and then read the file back with record().
// LOCALAPPDATA leads both to a temporary folder that belongs to one test.
class PanicRecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
    // The last argument, 1, replaces a value already set, so that a record never lands in the real
    // folder of whoever runs the tests.
    setenv("LOCALAPPDATA", (temp_.path() / "local").c_str(), 1);
  }
  std::string record() { return kvtest::read_file(temp_.path() / "local" / "com.kestrel.vault" / "startup-panic.txt"); }
  kvtest::TempDir temp_;
};

TEST_F(PanicRecordFile, EachPanicOverwritesTheLastOne) {
  kv::app::write_startup_panic({"a.cpp", 1, 2}, std::string("first"));
  kv::app::write_startup_panic({"b.cpp", 3, 4}, std::string("second"));
  EXPECT_EQ(record(), "panicked at b.cpp:3:4:\nsecond\n");
}

// The block runs in a child process, and the parent reads the file the child left. The exception
// escapes a second thread, which ends the program through std::terminate, so the hook must work
// outside the main thread too.
TEST_F(PanicRecordFile, AnUncaughtExceptionIsRecordedAndStillEndsTheProgram) {
  EXPECT_EXIT(
      {
        kv::app::install_panic_hook();
        std::thread([] { throw std::runtime_error("catalogue exploded"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "catalogue exploded");
  // A caught exception does not carry the place it was thrown from, hence <unknown>:0:0.
  EXPECT_EQ(record(), "panicked at <unknown>:0:0:\ncatalogue exploded\n");
}

TEST_F(PanicRecordFile, AFatalSignalIsRecordedAndStillEndsTheProgram) {
  EXPECT_EXIT(
      {
        // The previous handler is the one the record hands over to; under AddressSanitizer that would
        // be the sanitizer's, which ends the process another way.
        std::signal(SIGSEGV, SIG_DFL);
        kv::app::install_panic_hook();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(record(), "panicked at <unknown>:0:0:\nfatal signal SIGSEGV\n");
}

TEST_F(PanicRecordFile, APanicRecordsItsPlaceAndExitsWith101) {
  // The pattern leaves line and column open, since they move with every edit of this test.
  EXPECT_EXIT(kv::app::panic("KestrelVault failed to start: no display"), ::testing::ExitedWithCode(101),
              "panicked at .*panic_test.cpp:[0-9]+:[0-9]+:\nKestrelVault failed to start: no display");
  EXPECT_TRUE(record().starts_with("panicked at ")) << record();
  EXPECT_TRUE(record().ends_with(":\nKestrelVault failed to start: no display\n")) << record();
}

// This runs without a child process, because the program has to survive: the frame turns the
// exception into an error answer, and on_body_failure writes the record.
TEST_F(PanicRecordFile, ACommandBodyThatThrowsIsRecordedAndTheProgramGoesOn) {
  kv::commands::App app;
  kv::commands::CommandTable table;
  table.add("fragile", [](kv::commands::Context&) -> kv::commands::Reply { throw std::runtime_error("disk gone"); });
  kv::commands::FrameOptions options;
  options.on_body_failure = kv::app::record_body_failure;
  kv::commands::CommandFrame frame(app, std::move(table), options);
  const auto answer = frame.call("fragile", kv::commands::Json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("The task stopped unexpectedly: task ")) << answer.error();
  EXPECT_EQ(record(), "panicked at <unknown>:0:0:\ndisk gone\n");
}

// SetUp has already pointed LOCALAPPDATA at the test's folder, so it is removed again here,
// together with the other two variables.
TEST_F(PanicRecordFile, WithoutAnyLocalFolderNothingIsWritten) {
  unsetenv("LOCALAPPDATA");
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  EXPECT_EQ(kv::app::panic_record_folder(), std::nullopt);
  kv::app::write_startup_panic({"a.cpp", 1, 2}, std::string("lost"));
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "local"));
}

// A plain file stands where the folder is expected, so no folder can be made below it. The write
// must give up quietly and leave that file as it was.
TEST_F(PanicRecordFile, AFolderThatCannotBeMadeIsIgnored) {
  kvtest::write_file(temp_.path() / "blocked", "a file where the folder would go");
  setenv("LOCALAPPDATA", (temp_.path() / "blocked").c_str(), 1);
  kv::app::write_startup_panic({"a.cpp", 1, 2}, std::string("dropped"));  // must neither throw nor crash
  EXPECT_EQ(kvtest::read_file(temp_.path() / "blocked"), "a file where the folder would go");
}

}  // namespace
