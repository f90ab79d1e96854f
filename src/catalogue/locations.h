// Storage locations: the folders the user registered for Archive packages, kept together with the
// originals scan interval in locations.json in the app data folder; and the rule that a folder
// chosen for packages, as the Archive root or for originals, is a dedicated one.
//
// Nothing is cached: every call reads the file and the folders afresh. locations.json is read
// without the catalogue lock (it is only ever replaced whole by the atomic write). Safe from any
// thread as long as no thread changes the environment (HOME) at the same time.
#pragma once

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

// app_data/locations.json read. A missing file (or anything but a plain file) gives the defaults
// and writes nothing; a read failure gives the system's text, a file that is not UTF-8 kNotUtf8,
// and one that is not a LocationFile the reader's message with its line and column.
tl::expected<LocationFile, std::string> load_locations(const std::filesystem::path& app_data);

// Reads a LocationFile from its JSON text: keys in any order, unknown keys skipped, a repeated key,
// a missing required key, a wrong type, a number out of range or trailing text refused with the
// reader's message ("missing field `id` at line 7 column 5").
tl::expected<LocationFile, std::string> parse_locations(std::string_view text);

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
