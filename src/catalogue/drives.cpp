#include "catalogue/drives.h"

#include "catalogue/locations.h"
#include "catalogue/text.h"
#include "platform/folder_identity.h"
#include "platform/volumes.h"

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

// The components of a path with empty and "." components left out.
std::vector<fs::path> lexical_parts(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::optional<fs::path> storage_folder(const Archive& archive) {
  // The path is the folder the user chose, spaces at its ends included: "store " and "store" are two
  // folders on Linux. Only a blank path means "no storage path".
  if (!archive.storage_path || trim_white_space(*archive.storage_path).empty()) return std::nullopt;
  return fs::path(*archive.storage_path);
}

std::optional<std::string> volume_key(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  auto parts = split_at_slashes(text.substr(1));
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

bool volume_online(std::string_view key) { return platform::is_mount_point(fs::path(std::string(key))); }

bool folder_connected(const fs::path& folder) {
  if (!platform::is_existing_directory(folder)) return false;
  // An unmounted volume often leaves its empty mount folder behind; writing there would put
  // packages on the system disk, hidden again once the drive returns.
  auto key = volume_name(folder);
  return !key || volume_online(*key);
}

tl::expected<void, std::string> check_folder_writable(const fs::path& folder) {
  if (!folder_connected(folder)) return tl::make_unexpected(std::string(kDriveNotConnected));
  if (platform::on_read_only_volume(folder)) return tl::make_unexpected(std::string(kDriveReadOnly));
  switch (platform::probe_folder(folder)) {
    case platform::ProbeResult::created:
      return {};
    case platform::ProbeResult::read_only:
      return tl::make_unexpected(std::string(kDriveReadOnly));
    case platform::ProbeResult::refused:
      break;
  }
  return tl::make_unexpected(std::string(kFolderNotWritable));
}

tl::expected<void, std::string> check_storage_folder(const fs::path& folder, const std::optional<fs::path>& home) {
  if (!folder_connected(folder)) return tl::make_unexpected(std::string(kDriveNotConnected));
  if (!check_dedicated_placement(folder, home)) return tl::make_unexpected(std::string(kFolderNotWritable));
  return check_folder_writable(folder);
}

void refresh_drive_flags(std::vector<Archive>& archives, const std::optional<fs::path>& home) {
  for (Archive& archive : archives) {
    auto storage = storage_folder(archive);
    const bool placed = !storage || check_dedicated_placement(*storage, home).has_value();
    archive.drive_online = !storage || (placed && folder_connected(*storage));
    archive.storage_writable = !storage || (placed && check_folder_writable(*storage).has_value());
  }
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.is_absolute() == b.is_absolute() && lexical_parts(a) == lexical_parts(b)) return true;
  // Folders that do not exist (yet) are told apart by their text alone.
  return platform::is_existing_directory(a) && platform::is_existing_directory(b) && platform::same_folder(a, b);
}

}  // namespace kv::catalogue
