#include "platform/folder_hold.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/folder_tree.h"
#include "platform/os_error.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// A clean-up removes a folder in the instant between a holder's open and its lock only rarely; a
// holder that loses that race this many times in a row gives up with the system's text.
constexpr int kHoldAttempts = 16;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const Identity&) const = default;
};

std::optional<Identity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

// True when the open folder still has a name and `place` leads to it.
bool still_named(const Beneath& place, const FileHandle& folder) {
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0 || info.st_nlink == 0) return false;
  auto again = open_folder(place);
  return again && identity_of(again->get()) == Identity{info.st_dev, info.st_ino};
}

bool lock(const FileHandle& folder, int operation) {
  int result;
  do {
    result = ::flock(folder.get(), operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// The live shared holds of this process, by folder.
struct HoldTable {
  std::mutex mutex;
  std::map<Identity, std::weak_ptr<const FolderHold>> holds;

  SharedFolderHold find(const Identity& key) {
    auto found = holds.find(key);
    return found == holds.end() ? nullptr : found->second.lock();
  }
};

HoldTable& hold_table() {
  static HoldTable table;
  return table;
}

}  // namespace

tl::expected<SharedFolderHold, std::string> hold_folder(const Beneath& place) {
  HoldTable& table = hold_table();
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    auto folder = open_folder(place, true);
    // Removed again between its making and its open: made anew on the next round.
    if (!folder && folder.error() == os_error_text(ENOENT)) continue;
    if (!folder) return tl::make_unexpected(folder.error());
    const auto key = identity_of(folder->get());
    if (!key) return tl::make_unexpected(last_os_error_text());
    {
      std::scoped_lock guard(table.mutex);
      if (auto held = table.find(*key)) return held;
    }
    // Waits only while a clean-up works on the folder: clean-ups never wait for a lock themselves.
    if (!lock(*folder, LOCK_SH)) return tl::make_unexpected(last_os_error_text());
    if (!still_named(place, *folder)) continue;
    std::scoped_lock guard(table.mutex);
    if (auto held = table.find(*key)) return held;
    std::erase_if(table.holds, [](const auto& entry) { return entry.second.expired(); });
    auto made = std::make_shared<const FolderHold>(std::move(*folder));
    table.holds[*key] = made;
    return made;
  }
  return tl::make_unexpected(os_error_text(ENOENT));
}

tl::expected<HeldNewFolder, std::string> make_held_folder(const fs::path& parent,
                                                          const std::function<std::string()>& new_name, mode_t mode) {
  if (auto made = create_folders(parent); !made) return tl::make_unexpected(made.error());
  auto opened_parent = open_folder(Beneath{parent, {}});
  if (!opened_parent) return tl::make_unexpected(opened_parent.error());
  int last_failure = EEXIST;
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    std::string name = new_name();
    auto folder = create_child_folder(*opened_parent, name, ExistingFolder::refuse, mode);
    if (!folder) {
      last_failure = folder.error();
      if (last_failure == EEXIST) continue;
      break;
    }
    if (!lock(*folder, LOCK_EX)) return tl::make_unexpected(last_os_error_text());
    if (!still_named(Beneath{parent, name}, *folder)) continue;
    return HeldNewFolder{std::move(name), std::move(*folder)};
  }
  return tl::make_unexpected(os_error_text(last_failure));
}

bool with_folder_unheld(const Beneath& place, const std::function<void(const FileHandle& folder)>& work) {
  auto folder = open_folder(place);
  if (!folder || !lock(*folder, LOCK_EX | LOCK_NB) || !still_named(place, *folder)) return false;
  work(*folder);
  return true;
}

std::size_t remove_abandoned_folders(const fs::path& parent, std::span<const std::string_view> prefixes) {
  auto opened = open_folder(Beneath{parent, {}});
  if (!opened) return 0;
  auto names = folder_names(*opened);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    const bool ours = std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) { return name.starts_with(prefix); });
    if (!ours) continue;
    // The parent may be the system's temporary folder, shared with other users.
    auto status = entry_status(*opened, name);
    if (!status || status->type != EntryType::folder || status->owner != ::getuid()) continue;
    const Beneath place{parent, name};
    bool gone = false;
    with_folder_unheld(place, [&](const FileHandle& folder) {
      // A helper's home is made read-only; its owner opens it up again to empty it.
      (void)::fchmod(folder.get(), kPrivateFolderMode);
      gone = remove_tree(place).has_value();
    });
    if (gone) ++removed;
  }
  return removed;
}

fs::path system_temporary_folder() {
  const char* configured = std::getenv("TMPDIR");
  return configured != nullptr && *configured != '\0' ? fs::path(configured) : fs::path("/tmp");
}

}  // namespace kv::platform
