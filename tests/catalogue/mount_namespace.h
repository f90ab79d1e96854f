// Runs a piece of a test in a child process with a private mount namespace, so the test can mount
// small tmpfs volumes (read-only, full, removable-looking) without touching the machine's mounts.
// Needs root (or CAP_SYS_ADMIN); callers skip when it is unsupported.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kvtest {

struct ChildResult {
  bool unsupported = false;  // no private mount namespace here (not root, or a locked-down container)
  std::string failure;       // empty when the body passed
};

// Runs `body` in the child; it returns an empty text on success or what went wrong.
ChildResult run_in_mount_namespace(const std::function<std::string()>& body);

// Mounts a fresh tmpfs at `folder` (created when missing) with mount `options` such as
// "size=64k,nr_inodes=16"; `read_only` mounts it read-only. Empty text on success.
std::string mount_tmpfs(const std::filesystem::path& folder, const std::string& options, bool read_only = false);

// Turns an existing mount read-only. Empty text on success.
std::string remount_read_only(const std::filesystem::path& folder, const std::string& options);

}  // namespace kvtest
