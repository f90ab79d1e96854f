// Storage locations: the folders the user registered for Archive packages, kept together with the
// originals scan interval in locations.json in the app data folder; and the rule that a folder
// chosen for packages, as the Archive root or for originals, is a dedicated one.
//
// Nothing is cached: every call reads the file and the folders afresh. locations.json is read
// without any lock (it is only ever replaced whole by the atomic write); every change reads,
// modifies and rewrites it under the LocationsLock (catalogue/locations_lock.h), taken inside these
// functions, so callers must not hold it. Safe from any thread as long as no thread changes the
// environment (HOME) at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/layout.h"

namespace kv::catalogue {

inline constexpr std::uint8_t kLocationFileVersion = 1;
inline constexpr std::uint32_t kDefaultScanIntervalHours = 6;

inline constexpr const char* kChooseDedicatedFolder =
    "Choose a dedicated folder for the Archive, not your home folder or the top of the disk.";
inline constexpr const char* kNameStorageLocation = "Name this storage location.";
inline constexpr const char* kStorageLocationNotHere = "That storage location is not on this computer.";
inline constexpr const char* kMoveArchiveOffDrive = "Move this Archive off that drive first.";
inline constexpr const char* kChooseScanInterval = "Choose a scan interval between 1 and 168 hours.";

// The label of a new location whose folder has no name of its own.
inline constexpr const char* kDefaultLocationLabel = "Archive storage";
inline constexpr std::size_t kLocationLabelLimit = 80;
inline constexpr std::uint32_t kMinScanIntervalHours = 1;
inline constexpr std::uint32_t kMaxScanIntervalHours = 168;

// One registered folder.
struct StorageLocation {
  std::string id;                          // "id": UUID v4, made when the location was added
  std::string label;                       // "label": shown to the user
  std::string path;                        // "path": the canonical folder as text
  std::optional<std::string> volume_name;  // "volumeName": volume key; absent on the system's own disks
  std::string added_at;                    // "addedAt": catalogue time stamp
  bool operator==(const StorageLocation&) const = default;
};

// The whole of locations.json.
struct LocationFile {
  std::uint8_t version = kLocationFileVersion;                 // "version"
  std::uint32_t scan_interval_hours = kDefaultScanIntervalHours;  // "scanIntervalHours"
  std::vector<StorageLocation> locations;                       // "locations", in file order
  bool operator==(const LocationFile&) const = default;
};

// A location as the pages get it: the record, and whether its folder is reachable right now
// (folder_connected: it exists and, on a removable volume, that volume is mounted).
struct StorageLocationInfo {
  StorageLocation location;
  bool online = false;
  bool operator==(const StorageLocationInfo&) const = default;
};

// app_data/locations.json read. A missing file (or anything but a plain file) gives the defaults
// and writes nothing; a read failure gives the system's text, a file that is not UTF-8 kNotUtf8,
// and one that is not a LocationFile the reader's message with its line and column.
tl::expected<LocationFile, std::string> load_locations(const std::filesystem::path& app_data);

// Reads a LocationFile from its JSON text: keys in any order, unknown keys skipped, a repeated key,
// a missing required key, a wrong type, a number out of range or trailing text refused with the
// reader's message ("missing field `id` at line 7 column 5").
tl::expected<LocationFile, std::string> parse_locations(std::string_view text);

// The text of locations.json: two-space indentation, ": " after keys, keys in record order,
// "volumeName" only when present, "[]" for no locations, no line break at the end, and the
// catalogue's string escaping.
std::string serialize_locations(const LocationFile& file);

// Writes app_data/locations.json atomically, creating the app data folder with its parents when
// missing; the system's text on failure (the old file is then left as it was). The caller holds the
// LocationsLock when it read the file it writes back.
tl::expected<void, std::string> write_locations(const std::filesystem::path& app_data, const LocationFile& file);

// The record with "online" computed now.
StorageLocationInfo location_info(const StorageLocation& location);

// The compact JSON the pages get: the record's members as in locations.json, then "online".
std::string serialize_storage_location(const StorageLocationInfo& info);
std::string serialize_storage_locations(const std::vector<StorageLocationInfo>& infos);

// Registers `folder` as a storage location: it must pass check_dedicated_folder (whose error is
// returned as it is). A location whose path is the canonical folder already is returned as it stands
// and nothing is written; otherwise a new one (fresh id, the folder's name cut to 80 characters as its
// label, its volume name, added now) is appended and locations.json rewritten.
tl::expected<StorageLocationInfo, std::string> add_storage_location_at(const std::filesystem::path& app_data,
                                                                      const std::filesystem::path& folder,
                                                                      const std::optional<std::filesystem::path>& home);

// Every location in file order, each with "online" computed now. Writes nothing.
tl::expected<std::vector<StorageLocationInfo>, std::string> list_storage_locations(const std::filesystem::path& app_data);

// Gives the first location with exactly `location_id` the label trimmed of white space and cut to 80
// characters. Errors: kNameStorageLocation for a blank label, kStorageLocationNotHere, the errors
// of load_locations and write_locations.
tl::expected<StorageLocationInfo, std::string> rename_storage_location(const std::filesystem::path& app_data,
                                                                      std::string_view location_id,
                                                                      std::string_view label);

// Removes every location with exactly `location_id`, refused with kMoveArchiveOffDrive while an
// Archive of `root`'s catalogue names it; kStorageLocationNotHere when none has it. Holds the
// catalogue lock and then the locations lock from the check to the write, so no Archive can be
// moved onto the location in between. The folder and its content are never touched.
tl::expected<void, std::string> remove_storage_location(const Root& root, std::string_view location_id);

// The stored scan interval in hours, 1 when the file says 0.
tl::expected<std::uint32_t, std::string> scan_interval_hours(const std::filesystem::path& app_data);

// Stores `hours` (1 to 168, else kChooseScanInterval) and keeps the rest of locations.json.
tl::expected<std::uint32_t, std::string> set_scan_interval(const std::filesystem::path& app_data, std::uint32_t hours);

// The placement half of the dedicated-folder rule: the canonical form of `folder` when it is not
// the top of a disk (the file-system root or any mount point, such as a removable volume) and is
// neither `home` nor a folder above it. Errors: the system's text when `folder` cannot be made
// canonical, else kChooseDedicatedFolder. A `home` that is absent or cannot be made canonical skips
// the home test. Touches nothing on disk.
tl::expected<std::filesystem::path, std::string> check_dedicated_placement(const std::filesystem::path& folder,
                                                                           const std::optional<std::filesystem::path>& home);

// The whole dedicated-folder rule for a folder chosen to receive packages: the placement above, then
// check_folder_writable on the canonical folder (which creates and removes a probe file there).
tl::expected<void, std::string> check_dedicated_folder(const std::filesystem::path& folder,
                                                       const std::optional<std::filesystem::path>& home);

}  // namespace kv::catalogue
