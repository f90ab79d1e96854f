/*
 * Forks a child, gives it a mount namespace of its own, runs the body there and carries its text
 * back to the parent through a pipe. The parent builds the result from that text and the child's
 * exit status. The mount helpers change whichever namespace the calling process is in, so they
 * belong inside a body, which can return their failure text as its own.
 */
#include "mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace kvtest {
namespace {

// Shares the pipe with ordinary failure texts, so the leading control byte keeps it distinct from
// a readable message.
constexpr const char* kUnsupported = "\x01unsupported";

enum class NamespaceKind { any, user };

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

// The kernel accepts an id map only as one write, so a short count is a failure and is not
// continued.
bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A user namespace in which this process is root over mounts of its own, mapped to who it was.
// setgroups must be refused before an unprivileged process may write its gid_map.
bool enter_user_namespace() {
  // Both ids are read before unshare, because afterwards they show as the overflow id until a map
  // exists. For uid 1000 the map is "0 1000 1": one id, 0 inside, 1000 outside.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return write_proc_file("/proc/self/setgroups", "deny") &&
         write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool enter_private_mounts(NamespaceKind kind) {
  const bool entered = kind == NamespaceKind::user ? enter_user_namespace()
                                                   : ::unshare(CLONE_NEWNS) == 0 || enter_user_namespace();
  // Where "/" is a shared mount, new mounts would propagate back to the machine; making the whole
  // tree private stops that.
  return entered && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string run_child(const std::function<std::string()>& body, NamespaceKind kind) {
  if (!enter_private_mounts(kind)) return kUnsupported;
  try {
    return body();
  } catch (const std::exception& error) {
    return std::string("exception: ") + error.what();
  }
}

ChildResult run_in_child(const std::function<std::string()>& body, NamespaceKind kind) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {false, "pipe failed"};
  pid_t child = ::fork();
  if (child < 0) return {false, "fork failed"};
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The child leaves through _exit below, so it neither runs the parent's exit handlers nor
    // flushes copied stdio buffers.
    write_all(pipe_fds[1], run_child(body, kind));
    ::close(pipe_fds[1]);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Reading ends only once every write end is closed, hence the close above. Draining before
  // waitpid keeps a child with more text than the pipe holds from blocking forever.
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

}  // namespace

ChildResult run_in_mount_namespace(const std::function<std::string()>& body) {
  return run_in_child(body, NamespaceKind::any);
}

ChildResult run_in_user_mount_namespace(const std::function<std::string()>& body) {
  return run_in_child(body, NamespaceKind::user);
}

std::string mount_tmpfs(const std::filesystem::path& folder, const std::string& options, bool read_only) {
  std::error_code ignored;
  // A failure here is not reported by itself; the mount that follows fails on the missing folder
  // and names the reason.
  std::filesystem::create_directories(folder, ignored);
  unsigned long flags = read_only ? MS_RDONLY : 0;
  if (::mount("kvtest", folder.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    return "mount " + folder.string() + ": " + std::strerror(errno);
  }
  return "";
}

std::string bind_mount(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ignored;
  std::filesystem::create_directories(to, ignored);
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "bind " + from.string() + " at " + to.string() + ": " + std::strerror(errno);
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
