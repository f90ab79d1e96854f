// Running a helper program (a video or PDF decoder) as a bounded child process whose output is read
// whole: the program may be handed a hostile file, so it runs with no shell, a clean environment, a
// home and cache folder it cannot fill, CPU, memory, file-size and core limits, a wall-clock deadline
// after which its whole process group is killed, and a cap on what it may print.
//
// A plain record of one function, so the program runs real children while tests record requests or
// answer them from a script. The run function blocks its caller until the child has ended and been
// reaped; every function is safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kv::platform {

// The descriptor number under which the child finds the one file it is given to read.
inline constexpr int kChildInputFd = 3;
// The name of every child's home folder in the system's temporary folder begins with this.
inline constexpr const char* kChildHomePrefix = "kv-child-";

struct ChildLimits {
  std::chrono::milliseconds deadline{20000};          // then SIGKILL to the process group
  std::uint64_t cpu_seconds = 20;                     // RLIMIT_CPU
  std::uint64_t address_space = 2ULL << 30;           // RLIMIT_AS: 2 GiB
  std::uint64_t output_limit = 64ULL << 20;           // bytes of standard output: 64 MiB
};

struct ChildRequest {
  std::filesystem::path program;       // absolute path of the executable; no PATH search
  std::vector<std::string> arguments;  // after argv[0], passed as they are (no shell)
  int input_fd = -1;                   // an open regular file, the child's kChildInputFd; -1 for none
  ChildLimits limits;
};

enum class ChildEnd {
  exited,           // ended by itself; `exit_code` holds its status
  signalled,        // a signal ended it (a crash, or a limit the kernel enforces)
  timed_out,        // the deadline passed; it was killed
  output_overflow,  // it printed more than the limit; it was killed
  not_started,      // no child could be made
};

struct ChildResult {
  ChildEnd end = ChildEnd::not_started;
  int exit_code = -1;                // for `exited`; the signal number for `signalled`
  pid_t pid = -1;                    // also the process group that was killed; -1 when not started
  std::vector<std::uint8_t> output;  // standard output, whole only when the child exited with 0

  bool succeeded() const { return end == ChildEnd::exited && exit_code == 0; }
};

struct ProcessLauncher {
  std::function<ChildResult(const ChildRequest&)> run;
};

// Real children: fork, then in the child a process group of its own, stdin closed, standard output
// into a pipe, standard error discarded, the input file as descriptor kChildInputFd and every other
// descriptor closed, the limits set (a file-size limit of 0 and SIGXFSZ ignored, so a write to any
// file fails instead of landing), and execve with the environment PATH=/usr/bin:/bin, LC_ALL=C and
// HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME naming a fresh empty read-only folder (kChildHomePrefix in
// the system's temporary folder, held while the child runs) that is removed afterwards. When the child ends, times out or floods, its process group is killed and it is reaped.
ProcessLauncher bounded_process_launcher();

// A test double: records every request and answers with `answer` (a not-started result when unset).
struct RecordingProcessLauncher {
  std::mutex mutex;
  std::vector<ChildRequest> requests;
  std::function<ChildResult(const ChildRequest&)> answer;

  // A launcher that records into this double (which must outlive it).
  ProcessLauncher launcher();
};

}  // namespace kv::platform
