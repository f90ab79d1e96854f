/*
 * Wraps the POSIX file calls so that each opened descriptor has a single owner. Reading goes
 * through open_regular_file, which judges a file by its opened descriptor, and then through a read
 * loop with a size limit. Writing opens or truncates the target, hands the descriptor to write_all
 * and ends with an explicit close. A FileHandle holds -1 once it is closed or moved from, so its
 * destructor does not close the same number twice.
 */
#include "vault/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/os_error.h"

namespace kv::vault {

// The descriptor held so far is closed first, or it would leak. The self check keeps a move onto
// itself from closing the descriptor it should keep.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The member is cleared before the close, so the destructor finds -1 even after an error. A handle
// that is already closed reports success.
tl::expected<void, std::string> FileHandle::close() {
  const int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor is already released on Linux; retrying could close someone else's.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return tl::make_unexpected(platform::last_os_error_text());
  return {};
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

tl::expected<FileHandle, std::string> open_regular_file(const std::filesystem::path& path, AtLink at_link) {
  const int no_follow = at_link == AtLink::refuse ? O_NOFOLLOW : 0;
  // O_NOFOLLOW covers the last path component only; links among the parent folders are still
  // followed.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
  if (!file.is_open()) return tl::make_unexpected(platform::last_os_error_text());
  struct stat info {};
  // Asking the descriptor, not the path, checks the very file that is read later, even if the path
  // is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) return tl::make_unexpected(platform::last_os_error_text());
  if (S_ISDIR(info.st_mode)) return tl::make_unexpected(platform::os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return tl::make_unexpected(platform::os_error_text(EINVAL));
  return file;
}

tl::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, AtLink at_link) {
  // No size can exceed this limit, so the empty refusal text is never returned.
  return read_regular_file(path, std::numeric_limits<std::uint64_t>::max(), {}, at_link);
}

tl::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                         std::string_view too_large, AtLink at_link) {
  auto file = open_regular_file(path, at_link);
  if (!file) return tl::make_unexpected(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return tl::make_unexpected(platform::last_os_error_text());
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Refuses before memory is reserved for the content; the loop checks again because the size may
  // change.
  if (size > max_bytes) return tl::make_unexpected(std::string(too_large));
  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(platform::last_os_error_text());
    }
    if (got == 0) return content;
    // With a limit of 10, ten bytes pass and an eleventh is refused before it is appended.
    if (content.size() + static_cast<std::uint64_t>(got) > max_bytes) return tl::make_unexpected(std::string(too_large));
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take less than offered: after 4 of 10 bytes, the next round offers the remaining
    // 6.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

tl::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                 AtLink at_link) {
  const int no_follow = at_link == AtLink::refuse ? O_NOFOLLOW : 0;
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | no_follow, 0644));
  if (!file.is_open()) return tl::make_unexpected(platform::last_os_error_text());
  if (!write_all(file.get(), bytes)) return tl::make_unexpected(platform::last_os_error_text());
  // The destructor would discard an error that appears only at closing, so the close is explicit.
  return file.close();
}

tl::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return tl::make_unexpected(platform::os_error_text(error));
  return {};
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool is_plain_file(const std::filesystem::path& path) {
  std::error_code error;
  // A missing path has a type other than regular, so the answer is false without an exception.
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

}  // namespace kv::vault
