// A file from outside opened for reading: a regular file, or nothing at all.
//
// The open uses O_NOFOLLOW | O_NONBLOCK and then fstat, so a FIFO, a device or a link swapped in
// for the file is refused before a single byte is read and can never block the caller (the one
// variant that follows a link still refuses what is not a regular file). The file is
// closed when the object goes out of scope. One object belongs to one thread; distinct objects are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kv::media {

class InputFile {
 public:
  // Opens `path` read-only, refusing a link; fails with the system's text, or with kNotARegularFile.
  static tl::expected<InputFile, std::string> open(const std::filesystem::path& path);
  // As open, but a link in the last component is followed to its file. Only for a path the user
  // named themselves (a link chosen in a dialog); outside input keeps to open.
  static tl::expected<InputFile, std::string> open_following_link(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The file's length when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads up to `count` bytes at `offset` into `buffer`; gives how many were read (fewer only at the
  // end of the file) or -1 on a read error.
  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t count) const;
  // Reads exactly `count` bytes at `offset`; false on a short read or an error.
  bool read_exact(std::uint64_t offset, void* buffer, std::size_t count) const;
  // The whole file, or the system's text when a read fails.
  tl::expected<std::vector<std::uint8_t>, std::string> read_all() const;

 private:
  InputFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  static tl::expected<InputFile, std::string> open_with(const std::filesystem::path& path, int flags);
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The refusal for a path that names a folder, a FIFO, a device or anything else but a plain file.
inline constexpr const char* kNotARegularFile = "Choose a file.";

}  // namespace kv::media
