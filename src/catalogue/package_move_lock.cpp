/*
 * Takes one lock file in the app data folder in either mode, so that movers and writers meet on
 * the same path; the lock lasts as long as the returned guard, which the caller must keep.
 */
#include "catalogue/package_move_lock.h"

namespace kv::catalogue {

tl::expected<PackageMoveLock, std::string> take_package_move_lock_exclusive(const Root& root) {
  return platform::lock_named_mutex(root.app_data / kPackageMovesLockFile, platform::LockMode::exclusive);
}

tl::expected<PackageMoveLock, std::string> take_package_move_lock_shared(const Root& root) {
  return platform::lock_named_mutex(root.app_data / kPackageMovesLockFile, platform::LockMode::shared);
}

// A busy lock is an empty optional inside a success, so callers test both layers.
tl::expected<std::optional<PackageMoveLock>, std::string> try_package_move_lock_shared(const Root& root) {
  return platform::try_lock_named_mutex(root.app_data / kPackageMovesLockFile, platform::LockMode::shared);
}

}  // namespace kv::catalogue
