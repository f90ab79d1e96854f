// One test of the running test program run again in a child process, for tests that need a fresh
// process (another D-Bus session, a race between processes, an environment of its own). The child
// proves that it ran: every test program writes "<suite>.<name> <outcome>" to the file named by
// KV_TEST_RAN_MARKER when a test ends (support/guard/run_guard.cpp), and finish() reads it, so a
// misspelt name, a skip or a crash in the child is a failure in the parent rather than a silent
// pass.
//
// A TestChild belongs to the thread that started it. start() changes nothing in this process's
// environment: the child's variables are built apart and handed to it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

inline constexpr const char* kRanMarkerVariable = "KV_TEST_RAN_MARKER";
inline constexpr const char* kOutcomePassed = "passed";
inline constexpr const char* kOutcomeFailed = "failed";
inline constexpr const char* kOutcomeSkipped = "skipped";

struct ChildOptions {
  // Programs the child runs inside, each given the next as its arguments: {"dbus-run-session", "--"}.
  std::vector<std::string> wrapper;
  // Variables set in the child, over those it inherits.
  std::vector<std::pair<std::string, std::string>> set;
  // Variables the child does not inherit.
  std::vector<std::string> unset;
};

class TempDir;

class TestChild {
 public:
  // Starts the test `full_name` ("Suite.Name") of this program in a child process.
  static TestChild start(const std::string& full_name, const ChildOptions& options = {});

  TestChild(TestChild&&) noexcept;
  TestChild& operator=(TestChild&&) noexcept;
  ~TestChild();  // waits for a child that finish() did not collect

  // Waits for the child. Empty when it ran exactly this test and the test passed; otherwise what
  // went wrong, for the failure message.
  std::string finish();

 private:
  TestChild();
  std::string full_name_;
  std::unique_ptr<TempDir> folder_;  // holds the marker file
  pid_t pid_ = -1;
  std::string start_failure_;
};

// start() then finish().
std::string run_test_in_child(const std::string& full_name, const ChildOptions& options = {});

// True inside a process that TestChild started.
bool in_test_child();

}  // namespace kvtest
