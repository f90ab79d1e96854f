// A file from outside opened for reading through the file floor: a regular file, or nothing at all.
//
// platform::open_regular_file opens with O_NOFOLLOW | O_NONBLOCK and checks fstat, so a FIFO, a device
// or a link swapped in for the file is refused before a single byte is read and can never block the
// caller (following a link, as a path the user chose may, still refuses what is not a regular file).
// The file is closed when the object goes out of scope. One object belongs to one thread; distinct
// objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/files.h"

namespace kv::media {

class InputFile {
 public:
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
  friend tl::expected<InputFile, std::string> open_input_file(const std::filesystem::path&, platform::AtLink);
  InputFile(platform::FileHandle file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  platform::FileHandle file_;
  std::uint64_t size_ = 0;
};

// Opens `path` read-only as a regular file; a link at the path is followed only with AtLink::follow,
// which is for a path the user named themselves (a link chosen in a dialog). Fails with the system's
// text, or with kNotARegularFile.
tl::expected<InputFile, std::string> open_input_file(const std::filesystem::path& path, platform::AtLink at_link);

// The refusal for a path that names a folder, a FIFO, a device or anything else but a plain file.
inline constexpr const char* kNotARegularFile = "Choose a file.";

}  // namespace kv::media
