#include "platform/process_launcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kv::platform::ChildEnd;
using kv::platform::ChildLimits;
using kv::platform::ChildRequest;
using kv::platform::ChildResult;

ChildResult run(ChildRequest request) { return kv::platform::bounded_process_launcher().run(request); }

ChildRequest shell(const std::string& script, ChildLimits limits = {}) {
  return ChildRequest{"/bin/sh", {"-c", script}, -1, limits};
}

std::string text(const ChildResult& result) { return std::string(result.output.begin(), result.output.end()); }

// True when no living process of the group `pid` is left, waiting a little for the kernel to finish a
// kill that was sent (the members left as zombies for an init that reaps late do not count).
bool group_is_gone(pid_t pid) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    bool alive = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat_file(entry.path() / "stat");
      std::string stat;
      if (!std::getline(stat_file, stat)) continue;
      // After the command name in parentheses: state, parent, process group.
      std::istringstream fields(stat.substr(stat.rfind(')') + 1));
      char state = 0;
      pid_t parent = 0, group = 0;
      if (fields >> state >> parent >> group && group == pid && state != 'Z') alive = true;
    }
    if (!alive) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(BoundedProcessLauncher, TheChildGetsItsInputFileAndNothingElseOfOurs) {
  kvtest::TempDir folder;
  kvtest::write_file(folder / "input.bin", "the file it reads");
  auto input = kv::platform::open_regular_file(folder / "input.bin");
  ASSERT_TRUE(input) << input.error();
  // A descriptor this process opened without close-on-exec must not reach the child.
  kv::platform::FileHandle leaked(::open((folder / "input.bin").c_str(), O_RDONLY));
  ASSERT_GE(leaked.get(), 0);

  // The shell's descriptors are listed by a lone command it waits for: while a pipeline starts, the
  // shell itself holds the pipes' ends, and a listing made then would show them.
  ChildRequest request = shell("ls /proc/$$/fd; echo --; cat /proc/self/fd/3; echo; env | sort");
  request.input_fd = input->get();
  const ChildResult result = run(request);

  ASSERT_TRUE(result.succeeded()) << static_cast<int>(result.end) << " " << result.exit_code;
  std::istringstream lines(text(result));
  std::set<int> descriptors;
  std::string content, line;
  while (std::getline(lines, line) && line != "--") descriptors.insert(std::stoi(line));
  std::getline(lines, content);
  EXPECT_EQ(descriptors, (std::set<int>{1, 2, 3}));  // stdin closed, output, discarded errors, the input file
  EXPECT_EQ(content, "the file it reads");
  std::set<std::string> names;
  std::string home;
  while (std::getline(lines, line)) {
    names.insert(line.substr(0, line.find('=')));
    if (line.starts_with("HOME=")) home = line.substr(5);
  }
  // sh adds PWD of its own; nothing of this process's environment (APPDATA, XDG_RUNTIME_DIR...) is there.
  names.erase("PWD");
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "LC_ALL", "PATH", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}));
  EXPECT_FALSE(home.empty());
  EXPECT_FALSE(std::filesystem::exists(home)) << "the child's private home outlives it";
}

TEST(BoundedProcessLauncher, TheChildRunsUnderItsLimitsAndSurvivesAFailedFileWrite) {
  // A write to any file fails (instead of ending the child) because of the file-size limit of 0.
  const ChildResult result = run(shell(
      "ulimit -t; ulimit -v; ulimit -f; ulimit -c; echo data 2>/dev/null > \"$HOME/cache\"; echo survived"));
  ASSERT_TRUE(result.succeeded()) << static_cast<int>(result.end) << " " << result.exit_code;
  EXPECT_EQ(text(result), "20\n2097152\n0\n0\nsurvived\n");
}

TEST(BoundedProcessLauncher, MisbehavingChildrenAreStoppedAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* script;
    ChildLimits limits;
    ChildEnd end;
  };
  ChildLimits short_deadline;
  short_deadline.deadline = 500ms;
  ChildLimits one_cpu_second;
  one_cpu_second.cpu_seconds = 1;
  ChildLimits small_output;
  small_output.output_limit = 1 << 20;
  const Case cases[] = {
      // The helper in the background holds the output open; the whole group must go.
      {"hangs", "sleep 60 & sleep 60", short_deadline, ChildEnd::timed_out},
      {"closes its output and hangs", "exec >&- ; sleep 60", short_deadline, ChildEnd::timed_out},
      {"spins", "while :; do :; done", one_cpu_second, ChildEnd::signalled},
      {"crashes", "echo partial; kill -SEGV $$", {}, ChildEnd::signalled},
      {"floods", "exec yes", small_output, ChildEnd::output_overflow},
      {"fails", "echo partial; exit 3", {}, ChildEnd::exited},
  };
  for (const Case& item : cases) {
    const auto started = std::chrono::steady_clock::now();
    const ChildResult result = run(shell(item.script, item.limits));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.end, item.end) << item.name;
    EXPECT_FALSE(result.succeeded()) << item.name;
    EXPECT_TRUE(result.output.empty()) << item.name << ": output of a failed child was kept";
    EXPECT_LT(took, 10s) << item.name;
    EXPECT_TRUE(group_is_gone(result.pid)) << item.name << ": a process of the child's group is still there";
  }
}

TEST(BoundedProcessLauncher, WhatCannotStartIsNotAPicture) {
  EXPECT_FALSE(run(ChildRequest{"/nonexistent/decoder", {}, -1, {}}).succeeded());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  kv::platform::FileHandle read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Only a regular file is handed on: a pipe could keep the child waiting for ever.
  ChildRequest request = shell("echo hello");
  request.input_fd = read_end.get();
  EXPECT_EQ(run(request).end, ChildEnd::not_started);
}

TEST(RecordingProcessLauncher, RecordsRequestsAndAnswersFromItsScript) {
  kv::platform::RecordingProcessLauncher double_launcher;
  auto launcher = double_launcher.launcher();
  EXPECT_EQ(launcher.run(shell("anything")).end, ChildEnd::not_started);
  double_launcher.answer = [](const ChildRequest& request) {
    return ChildResult{ChildEnd::exited, 0, 42, std::vector<std::uint8_t>(request.arguments.size(), 'x')};
  };
  EXPECT_EQ(launcher.run(shell("two arguments")).output.size(), 2u);
  ASSERT_EQ(double_launcher.requests.size(), 2u);
  EXPECT_EQ(double_launcher.requests[1].arguments[1], "two arguments");
}

}  // namespace
