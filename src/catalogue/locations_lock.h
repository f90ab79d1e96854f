// The locations lock: serialises every read-modify-write of locations.json, between the threads of
// this process and between processes on one app data folder, so that two changes made at once (an
// added location and a new scan interval) never lose one of them.
//
// LOCATIONS_LOCK, then an flock on locations.lock in the app data folder; both are released together.
// Lock order: the catalogue lock (when held at all) before this one, never the reverse. Readers of
// locations.json take no lock: the file is only ever replaced whole. Never hold it across a dialog.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "platform/named_mutex.h"

namespace kv::catalogue {

// Serialises the read-modify-write cycles of locations.json in this process; guards no data.
// Taken only through LocationsLock.
inline std::mutex LOCATIONS_LOCK;

class LocationsLock {
 public:
  // Waits for both locks; the system's text when the lock file cannot be opened or locked.
  static tl::expected<LocationsLock, std::string> take(const std::filesystem::path& app_data);

 private:
  LocationsLock(std::unique_lock<std::mutex> thread_lock, platform::NamedMutexGuard file_lock)
      : thread_lock_(std::move(thread_lock)), file_lock_(std::move(file_lock)) {}
  std::unique_lock<std::mutex> thread_lock_;
  platform::NamedMutexGuard file_lock_;  // destroyed first: the other process may go on
};

}  // namespace kv::catalogue
