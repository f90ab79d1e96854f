/*
 * Decides whether a file may be read by resolving its path on disk, then testing the result
 * against the roots and, failing those, the allow-list. Inserts and lookups share the same
 * resolution, so a link and its target meet in one entry. A file that doesn't resolve is neither
 * added nor allowed.
 */
#include "catalogue/access.h"

#include <algorithm>
#include <optional>

#include "platform/folder_identity.h"
#include "platform/volumes.h"

namespace kv::catalogue {
namespace {

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  auto result = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

}  // namespace

void allow_read(ReadAllowList& list, const std::filesystem::path& path) {
  auto resolved = canonical_or_none(path);
  if (!resolved) return;
  std::lock_guard lock(list.mutex);
  list.paths.insert(*resolved);
}

bool is_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto folder_end = folder.end();
  // A trailing separator gives an empty last component; it names the same folder.
  if (!folder.empty() && folder.filename().empty()) --folder_end;
  // The walk stops at the first differing component, so reaching folder_end means the whole folder
  // matched: "/a/bc" is not under "/a/b", because "bc" differs from "b".
  auto [folder_stop, path_stop] = std::mismatch(folder.begin(), folder_end, path.begin(), path.end());
  return folder_stop == folder_end;
}

tl::expected<std::filesystem::path, std::string> check_read_allowed(ReadAllowList& list,
                                                                    const std::filesystem::path& path,
                                                                    const std::vector<std::filesystem::path>& roots) {
  auto resolved = canonical_or_none(path);
  if (!resolved) return tl::make_unexpected(std::string(kChooseFileAgain));
  // A root counts however the file was reached (a bind mount or a second mount of its drive).
  for (const auto& root : roots) {
    if (platform::is_existing_directory(root) && platform::is_same_or_inside(*resolved, root)) return *resolved;
  }
  // Locked only after the disk checks on the roots, so a slow drive can't hold up other threads.
  std::lock_guard lock(list.mutex);
  if (list.paths.contains(*resolved)) return *resolved;
  return tl::make_unexpected(std::string(kChooseFileAgain));
}

}  // namespace kv::catalogue
