#include "media/input_file.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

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
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return tl::make_unexpected(platform::last_os_error_text());
  return InputFile(std::move(*file), static_cast<std::uint64_t>(info.st_size));
}

std::int64_t InputFile::read_at(std::uint64_t offset, void* buffer, std::size_t count) const {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(file_.get(), out + done, count - done, static_cast<off_t>(offset + done));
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
