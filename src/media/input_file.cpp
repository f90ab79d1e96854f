#include "media/input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace kv::media {

tl::expected<InputFile, std::string> InputFile::open(const std::filesystem::path& path) {
  return open_with(path, O_NOFOLLOW);
}

tl::expected<InputFile, std::string> InputFile::open_following_link(const std::filesystem::path& path) {
  return open_with(path, 0);
}

tl::expected<InputFile, std::string> InputFile::open_with(const std::filesystem::path& path, int flags) {
  // O_NONBLOCK in every case: a FIFO behind the name must not hold the open until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  if (fd < 0) return tl::make_unexpected(platform::last_os_error_text());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    std::string error = platform::last_os_error_text();
    ::close(fd);
    return tl::make_unexpected(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return tl::make_unexpected(std::string(kNotARegularFile));
  }
  return InputFile(fd, static_cast<std::uint64_t>(info.st_size));
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t InputFile::read_at(std::uint64_t offset, void* buffer, std::size_t count) const {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

bool InputFile::read_exact(std::uint64_t offset, void* buffer, std::size_t count) const {
  return read_at(offset, buffer, count) == static_cast<std::int64_t>(count);
}

tl::expected<std::vector<std::uint8_t>, std::string> InputFile::read_all() const {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
  auto got = read_at(0, bytes.data(), bytes.size());
  if (got < 0) return tl::make_unexpected(platform::last_os_error_text());
  // A file that shrank since it was opened gives what is left.
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

}  // namespace kv::media
