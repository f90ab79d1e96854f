// Runs a piece of a test in a child process with a private mount namespace, so the test can mount
// small tmpfs volumes (read-only, full, removable-looking) without touching the machine's mounts.
// Root (or CAP_SYS_ADMIN) gets a private mount namespace directly; anyone else gets one inside a new
// user namespace, where the child is root over its own mounts. Unsupported only where both are
// refused (user namespaces switched off, or a locked-down container).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kvtest {

struct ChildResult {
  bool unsupported = false;  // neither a mount namespace nor a user namespace could be made here
  std::string failure;       // empty when the body passed
};

// Runs `body` in the child; it returns an empty text on success or what went wrong.
ChildResult run_in_mount_namespace(const std::function<std::string()>& body);

// The same, always inside a new user namespace (the way taken without root).
ChildResult run_in_user_mount_namespace(const std::function<std::string()>& body);

// Mounts a fresh tmpfs at `folder` (created when missing) with mount `options` such as
// "size=64k,nr_inodes=16"; `read_only` mounts it read-only. Empty text on success.
std::string mount_tmpfs(const std::filesystem::path& folder, const std::string& options, bool read_only = false);

// Makes the folder `from` reachable at `to` too (created when missing), as a bind mount: one folder
// with two paths that no comparison of their text sees. Empty text on success.
std::string bind_mount(const std::filesystem::path& from, const std::filesystem::path& to);

// Turns an existing mount read-only. Empty text on success.
std::string remount_read_only(const std::filesystem::path& folder, const std::string& options);

}  // namespace kvtest
