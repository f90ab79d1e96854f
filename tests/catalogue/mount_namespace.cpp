#include "mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace kvtest {
namespace {

constexpr const char* kUnsupported = "\x01unsupported";

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

std::string run_child(const std::function<std::string()>& body) {
  if (::unshare(CLONE_NEWNS) != 0) return kUnsupported;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kUnsupported;
  try {
    return body();
  } catch (const std::exception& error) {
    return std::string("exception: ") + error.what();
  }
}

}  // namespace

ChildResult run_in_mount_namespace(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {false, "pipe failed"};
  pid_t child = ::fork();
  if (child < 0) return {false, "fork failed"};
  if (child == 0) {
    ::close(pipe_fds[0]);
    write_all(pipe_fds[1], run_child(body));
    ::close(pipe_fds[1]);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(count));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, "the child process died: " + output};
  if (output == kUnsupported) return {true, ""};
  return {false, output};
}

std::string mount_tmpfs(const std::filesystem::path& folder, const std::string& options, bool read_only) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  unsigned long flags = read_only ? MS_RDONLY : 0;
  if (::mount("kvtest", folder.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    return "mount " + folder.string() + ": " + std::strerror(errno);
  }
  return "";
}

std::string remount_read_only(const std::filesystem::path& folder, const std::string& options) {
  if (::mount("kvtest", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()) != 0) {
    return "remount " + folder.string() + ": " + std::strerror(errno);
  }
  return "";
}

}  // namespace kvtest
