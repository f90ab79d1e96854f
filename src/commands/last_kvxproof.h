// The path of the last proof package exported in this run; empty at start and never stored.
//
// Shared state of the application. The lock is held only while the path is copied in or out,
// so both functions are safe to call from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace kv::commands {

struct LastKvxproof {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

// Replaces the remembered path with `path`.
inline void set_last_kvxproof(LastKvxproof& last, const std::filesystem::path& path) {
  std::lock_guard lock(last.mutex);
  last.path = path;
}

// A copy of the remembered path; nullopt when nothing was exported in this run.
inline std::optional<std::filesystem::path> last_kvxproof(LastKvxproof& last) {
  std::lock_guard lock(last.mutex);
  return last.path;
}

}  // namespace kv::commands
