#include "platform/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "platform/files.h"
#include "platform/folder_hold.h"
#include "platform/uuid.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFirstSpareFd = 10;  // above every descriptor the child is given
constexpr std::size_t kReadChunk = 64 * 1024;

// A fresh folder for the child's HOME and caches, read-only to its owner, removed with whatever a
// privileged child still managed to put there. It is held while it lives, so that the start-up
// clean-up removes it only after a kill.
class ChildHome {
 public:
  ChildHome() {
    const fs::path parent = system_temporary_folder();
    auto made = make_held_folder(parent, [] { return kChildHomePrefix + new_uuid_v4(); }, 0500);
    if (!made) return;
    path_ = parent / made->name;
    hold_ = std::move(made->folder);
  }
  ChildHome(const ChildHome&) = delete;
  ChildHome& operator=(const ChildHome&) = delete;
  ~ChildHome() {
    if (path_.empty()) return;
    ::chmod(path_.c_str(), 0700);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  FileHandle hold_;  // the folder's flock, released after the removal
};

// Everything the child needs, built before fork: after fork only async-signal-safe calls are made.
struct Prepared {
  std::vector<std::string> argument_texts;
  std::vector<std::string> environment_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Prepared prepare(const ChildRequest& request, const fs::path& home) {
  Prepared prepared;
  prepared.argument_texts.push_back(request.program.string());
  for (const std::string& argument : request.arguments) prepared.argument_texts.push_back(argument);
  prepared.environment_texts = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + home.string(),
                                "XDG_CACHE_HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string()};
  for (std::string& text : prepared.argument_texts) prepared.argv.push_back(text.data());
  prepared.argv.push_back(nullptr);
  for (std::string& text : prepared.environment_texts) prepared.envp.push_back(text.data());
  prepared.envp.push_back(nullptr);
  return prepared;
}

// In the forked child, before exec: no descriptor of ours from `first` on may reach the decoder, even one
// another thread opened without close-on-exec. Where the kernel or a filter refuses close_range, every
// possible descriptor is closed one by one (both are safe between fork and exec).
void close_descriptors_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (limit > 0 ? limit : 65536); ++fd) ::close(static_cast<int>(fd));
}

void set_limit(int resource, std::uint64_t value) {
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  ::setrlimit(resource, &limit);
}

[[noreturn]] void become_child(const ChildRequest& request, const Prepared& prepared, int output_fd, int null_fd) {
  ::setpgid(0, 0);
  // Move every descriptor we keep out of the way first, so that none is overwritten by another's dup2.
  const int input = request.input_fd >= 0 ? ::fcntl(request.input_fd, F_DUPFD, kFirstSpareFd) : -1;
  const int output = ::fcntl(output_fd, F_DUPFD, kFirstSpareFd);
  const int discard = ::fcntl(null_fd, F_DUPFD, kFirstSpareFd);
  if (output < 0 || discard < 0 || (request.input_fd >= 0 && input < 0)) ::_exit(127);
  ::close(STDIN_FILENO);
  if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(discard, STDERR_FILENO) < 0) ::_exit(127);
  if (input >= 0) {
    if (::dup2(input, kChildInputFd) < 0) ::_exit(127);
  } else {
    ::close(kChildInputFd);
  }
  close_descriptors_from(kChildInputFd + 1);

  set_limit(RLIMIT_CPU, request.limits.cpu_seconds);
  set_limit(RLIMIT_AS, request.limits.address_space);
  set_limit(RLIMIT_FSIZE, 0);
  set_limit(RLIMIT_CORE, 0);

  // A handler of ours must not run in the child; an ignored SIGXFSZ turns a write past the file-size
  // limit into an error (EFBIG) instead of the end of the program, so a font cache it cannot save
  // does not cost the picture.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::signal(signal_number, SIG_DFL);
  ::signal(SIGXFSZ, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
  ::_exit(127);
}

// Reads the child's output until it closes the pipe, the deadline passes or the output overflows.
ChildEnd collect_output(int read_fd, Clock::time_point deadline, const ChildLimits& limits,
                        std::vector<std::uint8_t>& output) {
  std::array<std::uint8_t, kReadChunk> buffer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ChildEnd::timed_out;
    pollfd waiting{read_fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, 1000 * 60)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ChildEnd::signalled;  // the pipe cannot be watched: the child is stopped as failed
    if (ready == 0) continue;
    const ssize_t got = ::read(read_fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return ChildEnd::exited;  // end of output (an error counts as the end)
    if (output.size() + static_cast<std::uint64_t>(got) > limits.output_limit) return ChildEnd::output_overflow;
    output.insert(output.end(), buffer.data(), buffer.data() + got);
  }
}

// Waits, without reaping, until the child has ended or the deadline passes; false on the deadline.
bool wait_for_end(pid_t pid, Clock::time_point deadline) {
  FileHandle handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle.is_open()) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{handle.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, 1000 * 60)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool is_regular_descriptor(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

ChildResult run_bounded(const ChildRequest& request) {
  ChildResult result;
  if (request.input_fd >= 0 && !is_regular_descriptor(request.input_fd)) return result;
  ChildHome home;
  if (home.path().empty()) return result;
  const Prepared prepared = prepare(request, home.path());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  FileHandle read_end(pipe_fds[0]);
  FileHandle write_end(pipe_fds[1]);
  FileHandle null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_device.is_open()) return result;

  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) become_child(request, prepared, write_end.get(), null_device.get());
  // Both sides set the group, so that a kill sent right after fork reaches the child's group.
  ::setpgid(pid, pid);
  write_end.reset();
  null_device.reset();
  result.pid = pid;

  const Clock::time_point deadline = Clock::now() + request.limits.deadline;
  ChildEnd collected = collect_output(read_end.get(), deadline, request.limits, result.output);
  if (collected == ChildEnd::exited && !wait_for_end(pid, deadline)) collected = ChildEnd::timed_out;
  // The whole group goes, also helpers the child started that still hold the pipe; the child is not
  // reaped before this, so its group id cannot have been reused.
  ::kill(-pid, SIGKILL);
  read_end.reset();
  const int status = reap(pid);

  if (collected != ChildEnd::exited) {
    result.end = collected;
  } else if (WIFEXITED(status)) {
    result.end = ChildEnd::exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.end = ChildEnd::signalled;
    result.exit_code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  if (!result.succeeded()) result.output.clear();
  return result;
}

}  // namespace

ProcessLauncher bounded_process_launcher() { return ProcessLauncher{run_bounded}; }

ProcessLauncher RecordingProcessLauncher::launcher() {
  return ProcessLauncher{[this](const ChildRequest& request) {
    std::function<ChildResult(const ChildRequest&)> answer_now;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      answer_now = answer;
    }
    return answer_now ? answer_now(request) : ChildResult{};
  }};
}

}  // namespace kv::platform
