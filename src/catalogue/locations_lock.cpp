#include "catalogue/locations_lock.h"

#include "catalogue/layout.h"
#include "platform/files.h"

namespace kv::catalogue {

tl::expected<LocationsLock, std::string> LocationsLock::take(const std::filesystem::path& app_data) {
  // The lock file lives in the app data folder, which a first change may have to create.
  if (auto created = platform::create_folders(app_data); !created) return tl::make_unexpected(created.error());
  std::unique_lock thread_lock(LOCATIONS_LOCK);
  auto file_lock = platform::lock_named_mutex(app_data / kLocationsLockFile);
  if (!file_lock) return tl::make_unexpected(file_lock.error());
  return LocationsLock(std::move(thread_lock), std::move(*file_lock));
}

}  // namespace kv::catalogue
