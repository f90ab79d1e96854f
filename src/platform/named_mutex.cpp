#include "platform/named_mutex.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/os_error.h"

namespace kv::platform {
namespace {

std::string not_a_lock_file_text() { return os_error_text(EINVAL); }

// The lock file opened, checked to be a regular file.
tl::expected<NamedMutexGuard, std::string> open_lock_file(const std::filesystem::path& lock_file) {
  // O_NONBLOCK only keeps a planted FIFO from hanging the open; whether flock waits is the caller's choice.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(last_os_error_text());
  NamedMutexGuard guard(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return tl::make_unexpected(last_os_error_text());
  if (!S_ISREG(info.st_mode)) return tl::make_unexpected(not_a_lock_file_text());
  return guard;
}

int flock_operation(LockMode mode) { return mode == LockMode::shared ? LOCK_SH : LOCK_EX; }

}  // namespace

NamedMutexGuard& NamedMutexGuard::operator=(NamedMutexGuard&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

NamedMutexGuard::~NamedMutexGuard() {
  // Closing the only description of the file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<NamedMutexGuard, std::string> lock_named_mutex(const std::filesystem::path& lock_file, LockMode mode) {
  auto guard = open_lock_file(lock_file);
  if (!guard) return guard;
  while (::flock(guard->fd(), flock_operation(mode)) != 0) {
    if (errno != EINTR) return tl::make_unexpected(last_os_error_text());
  }
  return guard;
}

tl::expected<std::optional<NamedMutexGuard>, std::string> try_lock_named_mutex(const std::filesystem::path& lock_file,
                                                                               LockMode mode) {
  auto guard = open_lock_file(lock_file);
  if (!guard) return tl::make_unexpected(guard.error());
  while (::flock(guard->fd(), flock_operation(mode) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<NamedMutexGuard>();
    if (errno != EINTR) return tl::make_unexpected(last_os_error_text());
  }
  return std::optional<NamedMutexGuard>(std::move(*guard));
}

std::optional<std::filesystem::path> credentials_mutex_path() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    return std::filesystem::path(runtime_dir) / kCredentialsMutexFile;
  }
  auto local = local_app_data_folder();
  if (!local) return std::nullopt;
  std::error_code ignored;
  std::filesystem::create_directories(local->parent_path(), ignored);
  // Only this user may reach the lock; an existing folder is left as it is.
  if (::mkdir(local->c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  return *local / kCredentialsMutexFile;
}

}  // namespace kv::platform
