#include "platform/folder_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// Far deeper than any real tree: ends the walk should a file system answer ".." in a circle.
constexpr std::size_t kMaxDepth = 4096;

// Where a path lies: the deepest folder of it that exists, with every folder above it, and the names
// below that folder that name nothing (yet) or name a file.
struct Place {
  std::vector<FolderId> chain;  // that folder first, then every folder above it; empty when unreachable
  std::vector<std::string> rest;
};

std::optional<FolderId> id_of(const FileHandle& handle) {
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

FileHandle open_path(const fs::path& path, int flags) {
  return FileHandle(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
}

// One line of /proc/self/mountinfo: which folder of which file system a mount shows, and where.
struct Mount {
  std::uint64_t id = 0;
  std::string device;  // "major:minor" of the file system
  fs::path root;       // the folder of the file system shown at the mount point
  fs::path mount_point;
};

// The kernel writes space, tab, newline and backslash in those paths as "\ooo".
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                       std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                   [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

// The mounts of this process's mount namespace, read once per question and only when a walk meets a
// mount root.
class Mounts {
 public:
  const std::vector<Mount>& all() {
    if (!read_) read();
    return mounts_;
  }

 private:
  void read() {
    read_ = true;
    std::ifstream file("/proc/self/mountinfo");
    for (std::string line; std::getline(file, line);) {
      std::istringstream fields(line);
      Mount mount;
      std::string parent, root, mount_point;
      if (fields >> mount.id >> parent >> mount.device >> root >> mount_point) {
        mount.root = unescaped(root);
        mount.mount_point = unescaped(mount_point);
        mounts_.push_back(std::move(mount));
      }
    }
  }
  bool read_ = false;
  std::vector<Mount> mounts_;
};

// The mount an open folder lies on, and whether the folder is that mount's root.
struct MountOf {
  std::uint64_t id = 0;
  bool is_root = false;
};

std::optional<MountOf> mount_of(const FileHandle& folder) {
  struct statx info {};
  if (::statx(folder.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 || !(info.stx_mask & STATX_MNT_ID)) {
    return std::nullopt;
  }
  const bool is_root =
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return MountOf{info.stx_mnt_id, is_root};
}

// The real parent of a folder that a bind mount shows somewhere else: ".." of a mount root leads to
// the folder holding the mount point, not to the folder above it in its own file system. Found
// through another mount of the same file system that shows that parent; an empty handle when no
// mount does (or the folder is no mount root, or the root of its file system).
FileHandle real_parent(const FileHandle& folder, const FolderId& id, Mounts& mounts) {
  const std::optional<MountOf> mount = mount_of(folder);
  if (!mount || !mount->is_root) return {};
  const auto& all = mounts.all();
  auto shown = std::find_if(all.begin(), all.end(), [&](const Mount& candidate) { return candidate.id == mount->id; });
  if (shown == all.end() || !shown->root.has_relative_path()) return {};
  const fs::path wanted = shown->root.parent_path();
  for (const Mount& other : all) {
    if (other.device != shown->device || other.id == shown->id) continue;
    const fs::path below = wanted.lexically_relative(other.root);
    if (below.empty() || *below.begin() == "..") continue;
    FileHandle parent = open_path(other.mount_point / below, O_DIRECTORY);
    const std::optional<MountOf> reached = mount_of(parent);
    if (!reached || reached->id != other.id) continue;  // another mount covers that folder
    struct stat child {};
    if (::fstatat(parent.get(), shown->root.filename().c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (FolderId{child.st_dev, child.st_ino} == id) return parent;
  }
  return {};
}

// Appends the folder and every folder above it: through ".." of each open folder (the kernel's own
// idea of a parent, which never depends on how the folder was named), and where a bind mount shows
// a folder away from its parent, through its real parent too. Any of them counts as above it.
void collect_chain(FileHandle folder, std::vector<FolderId>& chain, Mounts& mounts) {
  std::optional<FolderId> id = id_of(folder);
  while (id && chain.size() < kMaxDepth) {
    chain.push_back(*id);
    if (FileHandle real = real_parent(folder, *id, mounts); real.is_open()) {
      collect_chain(std::move(real), chain, mounts);
    }
    FileHandle parent(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.is_open()) break;
    const std::optional<FolderId> parent_id = id_of(parent);
    if (!parent_id || *parent_id == *id) break;  // the root is its own parent
    folder = std::move(parent);
    id = parent_id;
  }
}

std::vector<FolderId> chain_from(FileHandle folder, Mounts& mounts) {
  std::vector<FolderId> chain;
  collect_chain(std::move(folder), chain, mounts);
  return chain;
}

// The names below the deepest existing folder, outermost first, with "." and empty names left out and
// ".." taking back the name before it (nothing there exists, so no link can make ".." mean more).
std::vector<std::string> plain_names(const std::vector<fs::path>& innermost_first) {
  std::vector<std::string> names;
  for (auto name = innermost_first.rbegin(); name != innermost_first.rend(); ++name) {
    if (name->empty() || *name == ".") continue;
    if (*name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name->string());
  }
  return names;
}

bool is_folder(const FileHandle& handle) {
  struct stat info {};
  return ::fstat(handle.get(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A file (or a link to one): the real folder holding it, and its name there.
Place place_of_file(const fs::path& path, Mounts& mounts) {
  std::error_code error;
  const fs::path real = fs::canonical(path, error);
  if (error || !real.has_relative_path()) return {};
  FileHandle holder = open_path(real.parent_path(), O_DIRECTORY);
  if (!holder.is_open()) return {};
  return Place{chain_from(std::move(holder), mounts), {real.filename().string()}};
}

Place place_of(const fs::path& path, Mounts& mounts) {
  std::error_code error;
  fs::path current = fs::absolute(path, error);
  if (error) return {};
  if (FileHandle opened = open_path(current, 0); opened.is_open()) {
    if (is_folder(opened)) return Place{chain_from(std::move(opened), mounts), {}};
    return place_of_file(current, mounts);
  }
  std::vector<fs::path> missing;
  for (;;) {
    if (!current.has_relative_path()) return {};
    missing.push_back(current.filename());
    current = current.parent_path();
    if (FileHandle folder = open_path(current, O_DIRECTORY); folder.is_open()) {
      return Place{chain_from(std::move(folder), mounts), plain_names(missing)};
    }
  }
}

std::optional<std::size_t> position(const std::vector<FolderId>& chain, const FolderId& id) {
  auto found = std::find(chain.begin(), chain.end(), id);
  if (found == chain.end()) return std::nullopt;
  return static_cast<std::size_t>(found - chain.begin());
}

bool starts_with(const std::vector<std::string>& names, const std::vector<std::string>& prefix) {
  return names.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), names.begin());
}

// How `a` lies to the existing folder `b` (b.rest empty); nullopt when `b` is not above or at `a`.
std::optional<FolderRelation> relation_to_existing(const Place& a, const Place& b, FolderRelation below) {
  auto at = position(a.chain, b.chain.front());
  if (!at) return std::nullopt;
  return *at == 0 && a.rest.empty() ? FolderRelation::same : below;
}

FolderRelation relation_of(const Place& a, const Place& b) {
  if (a.chain.empty() || b.chain.empty()) return FolderRelation::apart;
  if (b.rest.empty()) {
    if (auto relation = relation_to_existing(a, b, FolderRelation::inside)) return *relation;
  }
  if (a.rest.empty()) {
    if (auto relation = relation_to_existing(b, a, FolderRelation::contains)) return *relation;
  }
  // Both end in names that do not exist: only below one existing folder can they meet.
  if (a.chain.front() != b.chain.front()) return FolderRelation::apart;
  if (a.rest == b.rest) return FolderRelation::same;
  if (starts_with(a.rest, b.rest)) return FolderRelation::inside;
  if (starts_with(b.rest, a.rest)) return FolderRelation::contains;
  return FolderRelation::apart;
}

}  // namespace

FolderRelation folder_relation(const fs::path& first, const fs::path& second) {
  Mounts mounts;
  return relation_of(place_of(first, mounts), place_of(second, mounts));
}

}  // namespace kv::platform
