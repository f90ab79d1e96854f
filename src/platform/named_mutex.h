// A lock shared by every thread and every process of this user: an exclusive `flock` on a lock file.
//
// Each `lock_named_mutex` call opens its own file description, so two threads of one process exclude
// each other just as two processes do. The kernel drops the lock when its holder's file closes, also
// when the holder dies, so an abandoned lock never blocks the next caller. A `NamedMutexGuard` is
// move-only and not shared between threads; the functions are safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace kv::platform {

// File name of the lock that serialises the store's long-lived secrets.
inline constexpr const char* kCredentialsMutexFile = "com.kestrel.vault.credentials.lock";

// Holds the lock until destroyed (or moved from and the target destroyed).
class NamedMutexGuard {
 public:
  explicit NamedMutexGuard(int fd) : fd_(fd) {}
  NamedMutexGuard(NamedMutexGuard&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  NamedMutexGuard& operator=(NamedMutexGuard&& other) noexcept;
  NamedMutexGuard(const NamedMutexGuard&) = delete;
  NamedMutexGuard& operator=(const NamedMutexGuard&) = delete;
  ~NamedMutexGuard();

  // The open lock file; -1 once moved from.
  int fd() const { return fd_; }

 private:
  int fd_;  // the open lock file carrying the flock; -1 once moved from
};

// A shared lock admits other shared holders and keeps out an exclusive one, and the reverse.
enum class LockMode { exclusive, shared };

// Opens (creating with mode 0600, never through a symbolic link) and locks `lock_file`, waiting with
// no time-out. Fails with the system's text when the file cannot be opened, is not a regular file, or
// cannot be locked.
tl::expected<NamedMutexGuard, std::string> lock_named_mutex(const std::filesystem::path& lock_file,
                                                            LockMode mode = LockMode::exclusive);

// As lock_named_mutex, but never waits: nullopt when another holder keeps the lock out right now.
tl::expected<std::optional<NamedMutexGuard>, std::string> try_lock_named_mutex(const std::filesystem::path& lock_file,
                                                                               LockMode mode);

// Where the credentials lock lives: kCredentialsMutexFile in $XDG_RUNTIME_DIR when that is set to an
// absolute path, else in the local app data folder (created with mode 0700 when missing). None when
// neither can be found or the folder cannot be created.
std::optional<std::filesystem::path> credentials_mutex_path();

}  // namespace kv::platform
