// An owned file descriptor and the vault's small file helpers: opening and reading regular files,
// writing whole files, creating folders and removing files quietly.
//
// `FileHandle` closes its descriptor when it goes out of scope; it is move-only and used by one thread
// at a time. The functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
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

// What opening, reading or writing a file does with a symbolic link at the path itself.
enum class AtLink { follow, refuse };

// Opens `path` read-only. Anything but a regular file is refused before a byte is read (the open
// does not block on a FIFO), and so is a symbolic link at the path itself unless `at_link` follows
// it; the error is the system's text.
tl::expected<FileHandle, std::string> open_regular_file(const std::filesystem::path& path,
                                                        AtLink at_link = AtLink::refuse);

// The whole content of the regular file at `path` (opened as open_regular_file does), or the
// system's text.
tl::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                         AtLink at_link = AtLink::refuse);

// The same, refused with `too_large` when the file holds more than `max_bytes` (also when it grows
// while it is read).
tl::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                         std::string_view too_large, AtLink at_link = AtLink::refuse);

// Writes all of `bytes` to `fd`, going on after interruptions; false (errno set) when a write fails.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Creates or truncates the file at `path` (mode 0644 when created) and writes `bytes` to it; the
// system's text on failure, a failing close included.
tl::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                 AtLink at_link);
inline tl::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text,
                                                        AtLink at_link) {
  return write_whole_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, at_link);
}

// Creates `folder` with its missing parents (nothing when it exists); the system's text on failure.
tl::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// Removes the file at `path` when there is one, ignoring any failure.
void remove_quietly(const std::filesystem::path& path);

// True when `path` itself (not a link's target) is a regular file.
bool is_plain_file(const std::filesystem::path& path);

}  // namespace kv::vault
