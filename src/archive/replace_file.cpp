#include "archive/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/uuid.h"

namespace kv::archive {
namespace {

tl::expected<void, std::string> failure() { return tl::make_unexpected(platform::os_error_text(errno)); }

// The mode to give the temporary file once written; nothing to keep the one it was created with.
std::optional<mode_t> mode_to_set(int folder, const std::string& name, ReplacedMode mode) {
  if (mode == ReplacedMode::private_file) return std::nullopt;
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return std::nullopt;
}

// Removes the temporary file from its folder (through the folder's descriptor) unless released.
struct TemporaryName {
  int folder;
  std::string name;
  bool armed = true;
  ~TemporaryName() {
    if (armed) ::unlinkat(folder, name.c_str(), 0);
  }
};

}  // namespace

tl::expected<void, std::string> replace_file(const platform::Beneath& target, platform::Bytes bytes,
                                             ReplacedMode mode) {
  const std::string name = target.name.filename().string();
  if (name.empty() || name == "." || name == "..") return tl::make_unexpected(platform::os_error_text(EINVAL));
  auto folder = platform::open_folder(target.parent(), false);
  if (!folder) return tl::make_unexpected(folder.error());
  const std::string temporary = "." + name + "." + platform::new_uuid_v4() + ".tmp";
  // Created with 0666 for a user's file, so that the kernel takes the umask off without our reading
  // the process-wide umask (which cannot be read without changing it).
  const mode_t create_mode = mode == ReplacedMode::private_file ? platform::kPrivateFileMode : 0666;
  platform::FileHandle file(::openat(folder->get(), temporary.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
  if (!file.is_open()) return failure();
  TemporaryName guard{folder->get(), temporary};
  const std::optional<mode_t> keep = mode_to_set(folder->get(), name, mode);
  if (!platform::write_all(file.get(), bytes)) return failure();
  if (keep && ::fchmod(file.get(), *keep) != 0) return failure();
  if (::fsync(file.get()) != 0) return failure();
  if (auto closed = file.close(); !closed) return closed;
  if (::renameat(folder->get(), temporary.c_str(), folder->get(), name.c_str()) != 0) return failure();
  guard.armed = false;
  (void)::fsync(folder->get());
  return {};
}

}  // namespace kv::archive
