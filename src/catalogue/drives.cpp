#include "catalogue/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "catalogue/text.h"
#include "platform/uuid.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> split_at_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// A folder name that really names a child folder.
bool is_name(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

// A trimmed storage path, or none when it is absent or blank.
std::optional<fs::path> storage_folder(const Archive& archive) {
  if (!archive.storage_path) return std::nullopt;
  std::string_view trimmed = trim_white_space(*archive.storage_path);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

bool is_existing_directory(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool on_read_only_volume(const fs::path& folder) {
  struct statvfs info {};
  return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// The components of a path with empty and "." components left out.
std::vector<fs::path> lexical_parts(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool is_mount_point(const fs::path& folder) {
  struct statx info {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &info) != 0 || !S_ISDIR(info.stx_mode)) return false;
  if (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels without the attribute: a mount root lies on another device than its parent, and the
  // file-system root is its own parent.
  struct stat self {};
  struct stat parent {};
  if (::stat(folder.c_str(), &self) != 0 || ::stat((folder / "..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::optional<std::string> volume_key(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  auto parts = split_at_slashes(trimmed.substr(1));
  // How many components name the volume folder under each removable-media prefix.
  std::size_t length = 0;
  if (parts[0] == "media") {
    length = 3;
  } else if (parts[0] == "run" && parts.size() > 1 && parts[1] == "media") {
    length = 4;
  } else if (parts[0] == "mnt" || parts[0] == "Volumes") {
    length = 2;
  } else {
    return std::nullopt;
  }
  if (parts.size() < length) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < length; ++i) {
    if (!is_name(parts[i])) return std::nullopt;
    key += '/';
    key += parts[i];
  }
  return key;
}

std::optional<std::string> volume_name(const fs::path& path) { return volume_key(path_text(path)); }

std::optional<std::string> volume_label(std::string_view text) {
  auto key = volume_key(text);
  if (!key) return std::nullopt;
  return key->substr(key->rfind('/') + 1);
}

bool volume_online(std::string_view key) { return is_mount_point(fs::path(std::string(key))); }

bool folder_connected(const fs::path& folder) {
  if (!is_existing_directory(folder)) return false;
  // An unmounted volume often leaves its empty mount folder behind; writing there would put
  // packages on the system disk, hidden again once the drive returns.
  auto key = volume_name(folder);
  return !key || volume_online(*key);
}

tl::expected<void, std::string> check_folder_writable(const fs::path& folder) {
  if (!folder_connected(folder)) return tl::make_unexpected(std::string(kDriveNotConnected));
  if (on_read_only_volume(folder)) return tl::make_unexpected(std::string(kDriveReadOnly));

  fs::path probe = folder / (".kvw-write-" + platform::new_uuid_v4());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());

  if (fd >= 0) return {};
  if (error == EROFS) return tl::make_unexpected(std::string(kDriveReadOnly));
  return tl::make_unexpected(std::string(kFolderNotWritable));
}

tl::expected<fs::path, std::string> archive_folder(const fs::path& root, const Archive* archive) {
  auto storage = archive ? storage_folder(*archive) : std::nullopt;
  if (!storage) return root;
  if (!is_existing_directory(*storage)) return tl::make_unexpected(std::string(kDriveNotConnected));
  if (auto writable = check_folder_writable(*storage); !writable) return tl::make_unexpected(writable.error());
  return *storage / ARCHIVE_FOLDER_NAME;
}

void refresh_drive_flags(std::vector<Archive>& archives) {
  for (Archive& archive : archives) {
    auto storage = storage_folder(archive);
    archive.drive_online = !storage || folder_connected(*storage);
    archive.storage_writable = !storage || check_folder_writable(*storage).has_value();
  }
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.is_absolute() == b.is_absolute() && lexical_parts(a) == lexical_parts(b)) return true;
  std::error_code error;
  fs::path canonical_a = fs::canonical(a, error);
  if (error) return false;
  fs::path canonical_b = fs::canonical(b, error);
  if (error) return false;
  return canonical_a == canonical_b;
}

}  // namespace kv::catalogue
