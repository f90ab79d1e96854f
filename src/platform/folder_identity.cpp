#include "platform/folder_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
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
  std::vector<FolderId> chain;  // that folder first, the file system's root last; empty when unreachable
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

// The folder and every folder above it, through ".." of each open folder: the kernel's own idea of a
// parent, which crosses mount points as they stand and never depends on how the folder was named.
std::vector<FolderId> chain_from(FileHandle folder) {
  std::vector<FolderId> chain;
  std::optional<FolderId> id = id_of(folder);
  while (id && chain.size() < kMaxDepth) {
    chain.push_back(*id);
    FileHandle parent(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.is_open()) break;
    const std::optional<FolderId> parent_id = id_of(parent);
    if (!parent_id || *parent_id == *id) break;  // the root is its own parent
    folder = std::move(parent);
    id = parent_id;
  }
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
Place place_of_file(const fs::path& path) {
  std::error_code error;
  const fs::path real = fs::canonical(path, error);
  if (error || !real.has_relative_path()) return {};
  FileHandle holder = open_path(real.parent_path(), O_DIRECTORY);
  if (!holder.is_open()) return {};
  return Place{chain_from(std::move(holder)), {real.filename().string()}};
}

Place place_of(const fs::path& path) {
  std::error_code error;
  fs::path current = fs::absolute(path, error);
  if (error) return {};
  if (FileHandle opened = open_path(current, 0); opened.is_open()) {
    if (is_folder(opened)) return Place{chain_from(std::move(opened)), {}};
    return place_of_file(current);
  }
  std::vector<fs::path> missing;
  for (;;) {
    if (!current.has_relative_path()) return {};
    missing.push_back(current.filename());
    current = current.parent_path();
    if (FileHandle folder = open_path(current, O_DIRECTORY); folder.is_open()) {
      return Place{chain_from(std::move(folder)), plain_names(missing)};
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
  return relation_of(place_of(first), place_of(second));
}

}  // namespace kv::platform
