#include "app/webview_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/text_trim.h"
#include "catalogue/access.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace kv::app {
namespace {

// Cache trees are a handful of levels deep; a deeper tree is left for the next start rather than
// holding one descriptor per level without bound.
constexpr int kMaxRemovalDepth = 64;

// The marker holds a version of a few bytes; a longer file is not current.
constexpr std::uint64_t kMaxMarkerBytes = 256;
constexpr std::string_view kMarkerTooLarge = "the UI-version marker is too large";

platform::FileHandle open_folder_at(int parent, const char* name) {
  return platform::FileHandle(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes entry `name` of the open folder `parent`: a folder with everything in it, anything else
// (a link included) by unlinking the entry itself.
bool remove_entry(int parent, const std::string& name, int depth) {
  struct stat info {};
  if (fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return unlinkat(parent, name.c_str(), 0) == 0;
  if (depth >= kMaxRemovalDepth) return false;

  platform::FileHandle folder = open_folder_at(parent, name.c_str());
  if (!folder.is_open()) return false;
  std::vector<std::string> names;
  {
    // The listing owns a copy of the descriptor once it opens; until then the copy is ours to close.
    platform::FileHandle copy(dup(folder.get()));
    if (!copy.is_open()) return false;
    DIR* listing = fdopendir(copy.get());
    if (!listing) return false;
    copy.release();
    while (const dirent* entry = readdir(listing)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    closedir(listing);
  }
  bool all_removed = true;
  for (const std::string& child : names) all_removed = remove_entry(folder.get(), child, depth + 1) && all_removed;
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 && all_removed;
}

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// The canonical base folder, created when missing; nullopt when it cannot be had.
std::optional<std::filesystem::path> canonical_base(const std::filesystem::path& base) {
  if (auto canonical = canonical_or_none(base)) return canonical;
  if (!platform::create_folders(base)) return std::nullopt;
  return canonical_or_none(base);
}

bool marker_is_current(const std::filesystem::path& marker, std::string_view version) {
  const auto text = platform::read_regular_file(marker, kMaxMarkerBytes, kMarkerTooLarge);
  return text && trim_space(*text) == version;
}

// True when `folder` is a real folder (not a link) whose canonical form and whose parent's lie inside
// `base` (already canonical) without being `base` itself.
bool is_removable_cache_folder(const std::filesystem::path& base, const std::filesystem::path& folder) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(folder, error);
  if (error || status.type() != std::filesystem::file_type::directory) return false;
  if (!folder.has_parent_path()) return false;
  const auto canonical = canonical_or_none(folder);
  const auto parent = canonical_or_none(folder.parent_path());
  if (!canonical || !parent) return false;
  if (!catalogue::is_under(*canonical, base) || !catalogue::is_under(*parent, base)) return false;
  return *canonical != base;
}

}  // namespace

WebViewFolders webview_folders(const std::filesystem::path& base) {
  const std::filesystem::path profile = base / "EBWebView" / "Default";
  return WebViewFolders{.data = profile,
                        .cache = profile / "Cache",
                        .cookies = profile / "Cookies",
                        .dom_cache = profile / "CacheStorage"};
}

void prepare_webview_profile(const std::filesystem::path& base) {
  (void)platform::create_folders(webview_folders(base).data);
  (void)platform::narrow_folder_mode(platform::Beneath{base, "EBWebView"});
}

std::optional<std::filesystem::path> webview_base_folder() {
  auto folder = platform::local_app_data_folder();
  if (!folder || !folder->is_absolute()) return std::nullopt;
  return folder;
}

bool remove_tree_beneath(const std::filesystem::path& base, const std::filesystem::path& relative) {
  platform::FileHandle folder(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return false;
  std::vector<std::string> names;
  for (const auto& component : relative) {
    const std::string name = component.string();
    if (name.empty() || name == "." || name == ".." || name == "/") return false;
    names.push_back(name);
  }
  if (names.empty()) return false;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    platform::FileHandle next = open_folder_at(folder.get(), names[i].c_str());
    if (!next.is_open()) return false;
    folder = std::move(next);
  }
  return remove_entry(folder.get(), names.back(), 0);
}

CacheCleanup clear_caches_on_version_change(const std::optional<std::filesystem::path>& base,
                                            std::string_view version) {
  CacheCleanup cleanup;
  if (!base || !base->is_absolute()) return cleanup;
  if (marker_is_current(*base / kUiVersionMarker, version)) return cleanup;
  const auto canonical = canonical_base(*base);
  if (!canonical) return cleanup;

  cleanup.ran = true;
  for (std::string_view relative : kWebViewCacheFolders) {
    const std::filesystem::path folder = *base / relative;
    if (!is_removable_cache_folder(*canonical, folder)) continue;
    // Removed through the canonical base, so a link swapped in after the check stops the removal.
    remove_tree_beneath(*canonical, relative);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) cleanup.removed.push_back(folder);
  }
  cleanup.marker_written = platform::write_file_atomic(*base / kUiVersionMarker, version).has_value();
  return cleanup;
}

}  // namespace kv::app
