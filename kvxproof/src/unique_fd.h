// An owned file descriptor, closed when its owner goes out of scope, and the one way this library
// opens a file it is handed by path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "system_error_text.h"

namespace kvxproof {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  // Closes now and reports the system's text when close fails (a written file may have lost data).
  tl::expected<void, std::string> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return tl::make_unexpected(system_error_text(errno));
    return {};
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens `path` for reading. A symbolic link at the path itself is refused, and so is anything but a
// regular file, so that a FIFO or device can never stall or feed a reader (open is non-blocking).
inline tl::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return tl::make_unexpected(system_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::make_unexpected(system_error_text(errno));
  if (S_ISDIR(info.st_mode)) return tl::make_unexpected(system_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return tl::make_unexpected(system_error_text(EINVAL));
  return fd;
}

}  // namespace kvxproof
