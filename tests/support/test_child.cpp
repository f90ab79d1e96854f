/*
 * Runs this test program again as a child process for one named test and reports whether that test
 * really passed. start spawns the child with a private folder for its marker and output files.
 * finish waits for it, then checks the recorded outcome against the wait status and returns an
 * empty string only when both show success. A pid_ above zero means that the child has still to be
 * waited for.
 */
#include "support/test_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <utility>

#include "support/temp_dir.h"

extern char** environ;

namespace kvtest {
namespace {

// Inherited entries for names that are unset, replaced or used for the marker are dropped before
// the new values are added, so no old value competes with a new one. Each child gets the marker,
// which is also what in_test_child looks for.
std::vector<std::string> child_environment(const ChildOptions& options, const std::string& marker) {
  std::vector<std::string> names = options.unset;
  names.push_back(kRanMarkerVariable);
  for (const auto& [name, value] : options.set) names.push_back(name);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) variables.emplace_back(variable);
  }
  for (const auto& [name, value] : options.set) variables.push_back(name + "=" + value);
  variables.push_back(std::string(kRanMarkerVariable) + "=" + marker);
  return variables;
}

// The result points into the strings of `texts`, which must stay alive and unchanged until the
// spawn. The closing nullptr marks the end of the list for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by ") + ::strsignal(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// The outcome the marker records for `full_name`, or empty when it holds no line for it.
std::string recorded_outcome(const std::string& marker_text, const std::string& full_name) {
  std::istringstream lines(marker_text);
  std::string name, outcome, found;
  while (lines >> name >> outcome) {
    // A later line for the same test replaces an earlier one, so the last outcome counts.
    if (name == full_name) found = outcome;
  }
  return found;
}

}  // namespace

TestChild::TestChild() = default;
// A moved-from TestChild no longer owns the process: only one object may wait for it.
TestChild::TestChild(TestChild&& other) noexcept
    : full_name_(std::move(other.full_name_)),
      folder_(std::move(other.folder_)),
      pid_(std::exchange(other.pid_, -1)),
      start_failure_(std::move(other.start_failure_)) {}

TestChild& TestChild::operator=(TestChild&& other) noexcept {
  if (this != &other) {
    // The child held so far is waited for before its id is overwritten; otherwise it would stay
    // behind uncollected. This blocks until that child ends.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    full_name_ = std::move(other.full_name_);
    folder_ = std::move(other.folder_);
    pid_ = std::exchange(other.pid_, -1);
    start_failure_ = std::move(other.start_failure_);
  }
  return *this;
}

TestChild::~TestChild() {
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

TestChild TestChild::start(const std::string& full_name, const ChildOptions& options) {
  TestChild child;
  child.full_name_ = full_name;
  child.folder_ = std::make_unique<TempDir>();
  std::vector<std::string> arguments = options.wrapper;
  // The link is resolved here because under a wrapper "/proc/self/exe" would name the wrapper's
  // own program.
  arguments.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  arguments.push_back("--gtest_filter=" + full_name);
  std::vector<std::string> variables = child_environment(options, (*child.folder_ / "ran").string());
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(variables);
  // The child's output goes to a file: its "[  SKIPPED ]" lines or a failure it was meant to show
  // must not read as the parent's own in the test log. finish() quotes it when something went wrong.
  const std::string output = (*child.folder_ / "output").string();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawnp returns the error number itself, so the message is made from `failed` and not
  // from errno.
  const int failed = ::posix_spawnp(&child.pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    child.pid_ = -1;
    child.start_failure_ = "could not start " + arguments[0] + ": " + std::strerror(failed);
  }
  return child;
}

std::string TestChild::finish() {
  if (pid_ <= 0) return start_failure_.empty() ? "the child was already collected" : start_failure_;
  int status = 0;
  const pid_t waited = ::waitpid(pid_, &status, 0);
  // Cleared before any return, so neither the destructor nor a second finish() waits for the same
  // process again.
  pid_ = -1;
  if (waited < 0) return std::string("waitpid failed: ") + std::strerror(errno);
  const std::string outcome = recorded_outcome(read_file(*folder_ / "ran"), full_name_);
  const std::string ending = describe_status(status) + "\n--- output of the child ---\n" + read_file(*folder_ / "output");
  if (outcome.empty()) {
    return "the child never finished " + full_name_ + " (a misspelt name, or it died in the test); it " + ending;
  }
  if (outcome != kOutcomePassed) return "in the child " + full_name_ + " " + outcome + "; it " + ending;
  // A test can pass and its process still fail afterwards, for example through a crash at exit or
  // a failure added in global teardown.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return full_name_ + " passed, but the child " + ending;
  return "";
}

std::string run_test_in_child(const std::string& full_name, const ChildOptions& options) {
  return TestChild::start(full_name, options).finish();
}

bool in_test_child() { return std::getenv(kRanMarkerVariable) != nullptr; }

}  // namespace kvtest
