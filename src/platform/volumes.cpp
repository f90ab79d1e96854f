/*
 * Answers questions about folders and volumes with fresh system calls and keeps no state between
 * them, so an answer can be out of date once it is returned. A query whose system call fails
 * reports false or none rather than an error. The mount, read-only and space queries only read
 * metadata, while the probe tries a real file creation, which also meets permissions that the
 * mount flags do not show.
 */
#include "platform/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/uuid.h"

namespace kv::platform {

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_mount_point(const std::filesystem::path& folder) {
  struct statx info {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &info) != 0 || !S_ISDIR(info.stx_mode)) return false;
  // The mask tells whether the attribute is reported at all; a clear attribute bit means "not a
  // mount root" only when its mask bit is set.
  if (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels without the attribute: a mount root lies on another device than its parent, and the
  // file-system root is its own parent.
  struct stat self {};
  struct stat parent {};
  if (::stat(folder.c_str(), &self) != 0 || ::stat((folder / "..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool on_read_only_volume(const std::filesystem::path& folder) {
  struct statvfs info {};
  return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

std::optional<FreeSpace> free_space(const std::filesystem::path& path) {
  std::filesystem::path existing = path.empty() ? std::filesystem::path(".") : path;
  struct statvfs info {};
  while (::statvfs(existing.c_str(), &info) != 0) {
    // Only a missing path climbs: /data/new/deep falls back to /data/new, then /data. Any other
    // error ends the search.
    if (errno != ENOENT || !existing.has_relative_path()) return std::nullopt;
    existing = existing.parent_path();
  }
  const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
  return FreeSpace{static_cast<std::uint64_t>(info.f_bavail) * unit, std::max<std::uint64_t>(info.f_bsize, 1)};
}

ProbeResult probe_folder(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / (".kvw-write-" + new_uuid_v4());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved at once, since the unlink below can overwrite errno.
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  if (fd >= 0) return ProbeResult::created;
  return error == EROFS ? ProbeResult::read_only : ProbeResult::refused;
}

}  // namespace kv::platform
