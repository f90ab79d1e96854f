#include "media/input_file.h"

#include <cerrno>

#include "platform/os_error.h"

namespace kv::media {

tl::expected<InputFile, std::string> open_input_file(const std::filesystem::path& path, platform::AtLink at_link) {
  auto file = platform::open_regular_file(path, at_link);
  if (!file) {
    // The floor names a folder with the system's EISDIR text and any other file that is not regular
    // (FIFO, device, socket) with EINVAL's; a read-only open meets neither otherwise.
    const bool not_regular = file.error() == platform::os_error_text(EISDIR) || file.error() == platform::os_error_text(EINVAL);
    return tl::make_unexpected(not_regular ? std::string(kNotARegularFile) : file.error());
  }
  auto size = platform::file_size(*file);
  if (!size) return tl::make_unexpected(size.error());
  return InputFile(std::move(*file), *size);
}

std::int64_t InputFile::read_at(std::uint64_t offset, void* buffer, std::size_t count) const {
  return platform::read_at(file_, offset, buffer, count);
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
