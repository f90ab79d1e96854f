// An owned file descriptor, and the way the sealed-original code opens a file it reads.
//
// `FileHandle` closes its descriptor when it goes out of scope; it is move-only and used by one thread
// at a time. The functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace kv::vault {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes now; the system's text when close reports an error (written data may be lost).
  tl::expected<void, std::string> close();
  // Closes now, ignoring any error.
  void reset();

 private:
  int fd_ = -1;  // -1 when closed or moved from
};

// Opens `path` read-only. A symbolic link at the path itself and anything but a regular file are
// refused before a byte is read (the open does not block on a FIFO); the error is the system's text.
tl::expected<FileHandle, std::string> open_regular_file(const std::filesystem::path& path);

// The whole content of the regular file at `path` (opened as open_regular_file does), or the
// system's text.
tl::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// The same, refused with `too_large` when the file holds more than `max_bytes` (also when it grows
// while it is read).
tl::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                         std::string_view too_large);

// True when `path` itself (not a link's target) is a regular file.
bool is_plain_file(const std::filesystem::path& path);

}  // namespace kv::vault
