#include "catalogue/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "catalogue/text.h"
#include "platform/os_error.h"
#include "platform/uuid.h"

namespace kv::catalogue {
namespace {

using platform::os_error_text;

// Owns an open descriptor; closes it when it goes out of scope unless already closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Closes now; the error number of a failed close, else 0.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the rename has consumed it.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void renamed() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Best effort: makes the rename itself durable.
void flush_folder(const std::filesystem::path& folder) {
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

tl::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_filename()) return tl::make_unexpected(std::string(kArchiveFolderNotValid));
  std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return tl::make_unexpected(os_error_text(error));
  }

  std::string name = "." + path_text(path.filename()) + "." + platform::new_uuid_v4() + ".tmp";
  std::filesystem::path temporary_path = folder / name;
  Descriptor file(::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return tl::make_unexpected(platform::last_os_error_text());
  TemporaryFile temporary(temporary_path);

  if (int error = write_all(file.get(), bytes)) return tl::make_unexpected(os_error_text(error));
  if (::fsync(file.get()) != 0) return tl::make_unexpected(platform::last_os_error_text());
  if (int error = file.close()) return tl::make_unexpected(os_error_text(error));
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) return tl::make_unexpected(platform::last_os_error_text());
  temporary.renamed();

  flush_folder(folder);
  return {};
}

}  // namespace kv::catalogue
