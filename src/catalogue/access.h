// The read allow-list: the back end reads only files the user chose or dropped, or files under the
// program's own folders (the read roots).
//
// ReadAllowList is shared state; its lock is held for one insert or one lookup only.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kv::catalogue {

inline constexpr const char* kChooseFileAgain = "Choose this file again with Open or drag it onto the window.";

struct ReadAllowList {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;  // canonical paths; only ever grows
};

// Adds the canonical form of `path`; a path that cannot be made canonical is silently not added.
void allow_read(ReadAllowList& list, const std::filesystem::path& path);

// The canonical form of `path` when it lies under one of `roots` (by folder identity, however either
// is reached) or is in the list; otherwise kChooseFileAgain. Roots that are no existing folder are
// skipped.
tl::expected<std::filesystem::path, std::string> check_read_allowed(ReadAllowList& list,
                                                                    const std::filesystem::path& path,
                                                                    const std::vector<std::filesystem::path>& roots);

// True when `path` equals `folder` or lies beneath it, comparing whole components.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kv::catalogue
