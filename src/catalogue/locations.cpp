/*
 * Keeps the list of storage locations and the scan interval in locations.json, and decides which
 * folders may serve as a location. Changes take the LocationsLock, load the file, edit the loaded
 * copy and replace the file whole; plain reads take no lock, because a replaced file is seen
 * either old or new. Whether a location is online is worked out for each answer and never stored.
 * An operation that needs the catalogue lock too takes that one first. A folder has to pass the
 * placement rule before a probe file is written in it.
 */
#include "catalogue/locations.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "catalogue/drives.h"
#include "catalogue/locations_lock.h"
#include "catalogue/record_json.h"
#include "catalogue/record_visit.h"
#include "catalogue/store.h"
#include "catalogue/strict_json.h"
#include "catalogue/text.h"
#include "catalogue/text_rules.h"
#include "platform/files.h"
#include "platform/folder_identity.h"
#include "platform/os_error.h"
#include "platform/uuid.h"
#include "platform/volumes.h"

namespace kv::catalogue {

// ---- The tables of locations.json -----------------------------------------------------------
// Read by the catalogue's strict reader, in object form only.

template <>
inline constexpr const char* record_name<StorageLocation> = "struct StorageLocation";
template <>
inline constexpr const char* record_name<LocationFile> = "struct LocationFile";
template <>
inline constexpr bool record_array_form<StorageLocation> = false;
template <>
inline constexpr bool record_array_form<LocationFile> = false;

// append_location writes these same keys by hand, so a key added here must be added there too, or
// it is lost the next time the file is written. Only volumeName may be missing, as the writer
// leaves it out for a folder on the system's own disks.
template <class V, RecordOf<StorageLocation> R>
constexpr void visit_fields(V& v, R& r) {
  v("id", r.id, FieldRule::required);
  v("label", r.label, FieldRule::required);
  v("path", r.path, FieldRule::required);
  v("volumeName", r.volume_name, FieldRule::when_present);
  v("addedAt", r.added_at, FieldRule::required);
}

// These keys are spelled a second time in serialize_locations; the two must agree.
template <class V, RecordOf<LocationFile> R>
constexpr void visit_fields(V& v, R& r) {
  v("version", r.version, FieldRule::defaulted);
  v("scanIntervalHours", r.scan_interval_hours, FieldRule::defaulted);
  v("locations", r.locations, FieldRule::defaulted);
}

namespace {

namespace fs = std::filesystem;

// `value_json` goes in as it is, so strings must have been through json_string already. `last`
// drops the comma, which JSON does not allow after the final member.
void append_member(std::string& out, std::string_view indent, std::string_view key, std::string_view value_json,
                   bool last) {
  out.append(indent);
  out.append(json_string(key));
  out.append(": ");
  out.append(value_json);
  if (!last) out += ',';
  out += '\n';
}

// The optional volumeName stands before addedAt, which is always written. The last member is
// therefore the same with or without a volume, and no comma depends on it.
void append_location(std::string& out, const StorageLocation& location) {
  constexpr std::string_view indent = "      ";
  out.append("    {\n");
  append_member(out, indent, "id", json_string(location.id), false);
  append_member(out, indent, "label", json_string(location.label), false);
  append_member(out, indent, "path", json_string(location.path), false);
  if (location.volume_name) append_member(out, indent, "volumeName", json_string(*location.volume_name), false);
  append_member(out, indent, "addedAt", json_string(location.added_at), true);
  out.append("    }");
}

// The one-line form for answers, not for the file: it adds "online", which the table for
// locations.json does not have.
void append_compact_location(std::string& out, const StorageLocationInfo& info) {
  const StorageLocation& location = info.location;
  out += "{\"id\":" + json_string(location.id);
  out += ",\"label\":" + json_string(location.label);
  out += ",\"path\":" + json_string(location.path);
  if (location.volume_name) out += ",\"volumeName\":" + json_string(*location.volume_name);
  out += ",\"addedAt\":" + json_string(location.added_at);
  out += info.online ? ",\"online\":true}" : ",\"online\":false}";
}

// The label of a new location: the folder's own name, cut to the label limit.
std::string label_for(const fs::path& canonical_folder) {
  // A path such as "/" has an empty file name, which would leave the location without a label; the
  // default label stands in.
  std::string name = path_text(canonical_folder.filename());
  if (name.empty()) return kDefaultLocationLabel;
  return std::string(first_characters(name, kLocationLabelLimit));
}

// Path, label and volume all come from the canonical folder, so a location added through a link
// records the real folder and the drive that holds it.
StorageLocation new_location(const fs::path& canonical_folder) {
  return StorageLocation{platform::new_uuid_v4(), label_for(canonical_folder), path_text(canonical_folder),
                         volume_name(canonical_folder), now_timestamp()};
}

// Comparing with same_path instead of the text finds a folder that was added through another
// mount. A stored folder that is not there at the moment can match by its spelling only.
const StorageLocation* find_by_path(const LocationFile& file, const fs::path& canonical_folder) {
  for (const StorageLocation& location : file.locations) {
    if (same_path(fs::path(location.path), canonical_folder)) return &location;
  }
  return nullptr;
}

// The pointer leads into file.locations, so it is good only until a location is added or removed.
StorageLocation* find_by_id(LocationFile& file, std::string_view location_id) {
  for (StorageLocation& location : file.locations) {
    if (location.id == location_id) return &location;
  }
  return nullptr;
}

bool archive_uses(const ArchiveIndex& index, std::string_view location_id) {
  for (const Archive& archive : index.archives) {
    if (archive.storage_location_id && *archive.storage_location_id == location_id) return true;
  }
  return false;
}

// Runs `change` on locations.json under the LocationsLock and writes the result back when `change`
// succeeds; `change` returns what the caller answers.
template <class Change>
auto change_locations(const fs::path& app_data, Change change) -> decltype(change(std::declval<LocationFile&>())) {
  // Held from before the load until the function returns. If the load came first, two processes
  // could start from the same list and the later write would undo the earlier one.
  auto lock = LocationsLock::take(app_data);
  if (!lock) return tl::make_unexpected(lock.error());
  auto file = load_locations(app_data);
  if (!file) return tl::make_unexpected(file.error());
  auto answer = change(*file);
  // Returning before the write drops whatever `change` did to the loaded copy, so a refused change
  // leaves the file as it was.
  if (!answer) return answer;
  if (auto written = write_locations(app_data, *file); !written) return tl::make_unexpected(written.error());
  return answer;
}

}  // namespace

std::string serialize_locations(const LocationFile& file) {
  std::string out = "{\n";
  append_member(out, "  ", "version", std::to_string(file.version), false);
  append_member(out, "  ", "scanIntervalHours", std::to_string(file.scan_interval_hours), false);
  if (file.locations.empty()) {
    out.append("  \"locations\": []\n}");
    return out;
  }
  out.append("  \"locations\": [\n");
  for (std::size_t i = 0; i < file.locations.size(); ++i) {
    append_location(out, file.locations[i]);
    // With three locations the first two are followed by a comma and the third by a line break
    // alone.
    out.append(i + 1 < file.locations.size() ? ",\n" : "\n");
  }
  out.append("  ]\n}");
  return out;
}

// Takes no lock itself: a caller that changes the list holds the LocationsLock from its load to
// this call. The folder is created first because the temporary file is made beside the target.
tl::expected<void, std::string> write_locations(const fs::path& app_data, const LocationFile& file) {
  if (auto created = platform::create_folders(app_data); !created) return tl::make_unexpected(created.error());
  return platform::write_file_atomic(app_data / kLocationsFileName, serialize_locations(file));
}

StorageLocationInfo location_info(const StorageLocation& location) {
  return StorageLocationInfo{location, folder_connected(fs::path(location.path))};
}

std::string serialize_storage_location(const StorageLocationInfo& info) {
  std::string out;
  append_compact_location(out, info);
  return out;
}

std::string serialize_storage_locations(const std::vector<StorageLocationInfo>& infos) {
  std::string out = "[";
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (i > 0) out += ',';
    append_compact_location(out, infos[i]);
  }
  out += ']';
  return out;
}

// Checks the folder before taking the lock, so a slow drive does not hold up other changes to the
// file.
tl::expected<StorageLocationInfo, std::string> add_storage_location_at(const fs::path& app_data, const fs::path& folder,
                                                                      const std::optional<fs::path>& home) {
  if (auto dedicated = check_dedicated_folder(folder, home); !dedicated) return tl::make_unexpected(dedicated.error());
  std::error_code error;
  fs::path canonical = fs::canonical(folder, error);
  if (error) return tl::make_unexpected(platform::os_error_text(error));

  // These are the steps of change_locations written out, because that function writes after every
  // success, while a folder that is already listed must be answered without a write.
  auto lock = LocationsLock::take(app_data);
  if (!lock) return tl::make_unexpected(lock.error());
  auto file = load_locations(app_data);
  if (!file) return tl::make_unexpected(file.error());
  // The same folder again (through a link, another spelling, a bind mount or a second mount of its
  // drive) is the location it already is: two ids for one folder would let a move between them
  // copy each package onto itself and then remove the only copy. The file is left alone so its
  // label and date stay the user's.
  if (const StorageLocation* existing = find_by_path(*file, canonical)) return location_info(*existing);
  file->locations.push_back(new_location(canonical));
  if (auto written = write_locations(app_data, *file); !written) return tl::make_unexpected(written.error());
  return location_info(file->locations.back());
}

// Asks the file system about each location, so one that is offline is still listed, marked as
// such.
tl::expected<std::vector<StorageLocationInfo>, std::string> list_storage_locations(const fs::path& app_data) {
  auto file = load_locations(app_data);
  if (!file) return tl::make_unexpected(file.error());
  std::vector<StorageLocationInfo> infos;
  infos.reserve(file->locations.size());
  for (const StorageLocation& location : file->locations) infos.push_back(location_info(location));
  return infos;
}

tl::expected<StorageLocationInfo, std::string> rename_storage_location(const fs::path& app_data,
                                                                      std::string_view location_id,
                                                                      std::string_view label) {
  // Trimmed before it is cut, so leading spaces do not use up the limit. A label of spaces alone
  // becomes empty and is refused before the file is opened.
  std::string new_label(first_characters(trim_white_space(label), kLocationLabelLimit));
  if (new_label.empty()) return tl::make_unexpected(std::string(kNameStorageLocation));
  return change_locations(app_data, [&](LocationFile& file) -> tl::expected<StorageLocationInfo, std::string> {
    StorageLocation* location = find_by_id(file, location_id);
    if (location == nullptr) return tl::make_unexpected(std::string(kStorageLocationNotHere));
    location->label = new_label;
    return location_info(*location);
  });
}

tl::expected<void, std::string> remove_storage_location(const Root& root, std::string_view location_id) {
  // The catalogue lock stays held until locations.json is written: an Archive moved onto the
  // location in between would otherwise name a location that no longer exists.
  auto catalogue_lock = CatalogueLock::take(root);
  if (!catalogue_lock) return tl::make_unexpected(catalogue_lock.error());
  auto index = load_or_create_index(root);
  if (!index) return tl::make_unexpected(index.error());
  // Checked before the LocationsLock is taken; the catalogue lock keeps the answer true until the
  // removal is written.
  if (archive_uses(*index, location_id)) return tl::make_unexpected(std::string(kMoveArchiveOffDrive));
  // This takes the LocationsLock inside the catalogue lock. Other code that needs both must use
  // the same order, or two processes could each wait for the lock the other holds.
  return change_locations(root.app_data, [&](LocationFile& file) -> tl::expected<void, std::string> {
    auto removed = std::erase_if(file.locations, [&](const StorageLocation& location) { return location.id == location_id; });
    // An unknown identifier becomes an error, which also keeps change_locations from rewriting an
    // unchanged file.
    if (removed == 0) return tl::make_unexpected(std::string(kStorageLocationNotHere));
    return {};
  });
}

// A stored number below the minimum is answered as the minimum; the file is not corrected.
tl::expected<std::uint32_t, std::string> scan_interval_hours(const fs::path& app_data) {
  auto file = load_locations(app_data);
  if (!file) return tl::make_unexpected(file.error());
  return std::max<std::uint32_t>(file->scan_interval_hours, kMinScanIntervalHours);
}

// Both limits are themselves allowed. A number outside them is refused before any lock is taken or
// file read.
tl::expected<std::uint32_t, std::string> set_scan_interval(const fs::path& app_data, std::uint32_t hours) {
  if (hours < kMinScanIntervalHours || hours > kMaxScanIntervalHours) {
    return tl::make_unexpected(std::string(kChooseScanInterval));
  }
  return change_locations(app_data, [&](LocationFile& file) -> tl::expected<std::uint32_t, std::string> {
    file.scan_interval_hours = hours;
    return hours;
  });
}

tl::expected<LocationFile, std::string> parse_locations(std::string_view text) {
  return strict_json::parse_placed<LocationFile>(text);
}

// A missing file gives the default LocationFile, but one that cannot be read or parsed is an
// error. Answering defaults there would let the next change write a nearly empty list over the
// user's locations.
tl::expected<LocationFile, std::string> load_locations(const fs::path& app_data) {
  fs::path file = app_data / kLocationsFileName;
  // Anything but a plain file (a link, a FIFO, a folder) counts as missing; the read itself never
  // follows a link or waits on a FIFO, should the name change in between.
  if (!platform::is_plain_file(file)) return LocationFile{};
  auto text = read_text_file(file);
  if (!text) return tl::make_unexpected(text.error());
  return parse_locations(*text);
}

// Links are resolved first, so a link that leads to the top of a disk or to the home folder is
// judged by its target. A folder that does not exist fails here with the system's own error text.
tl::expected<fs::path, std::string> check_dedicated_placement(const fs::path& folder, const std::optional<fs::path>& home) {
  std::error_code error;
  fs::path canonical = fs::canonical(folder, error);
  if (error) return tl::make_unexpected(platform::os_error_text(error));
  // The top of a disk: the file-system root, or any folder another file system is mounted on (a
  // removable volume, a network share, a second disk).
  if (platform::is_mount_point(canonical)) return tl::make_unexpected(std::string(kChooseDedicatedFolder));
  // The home folder reached through any path counts; one that is missing skips the test.
  if (home && !home->empty() && platform::is_existing_directory(*home) &&
      platform::is_same_or_inside(*home, canonical)) {
    // With the home folder /home/ann, both /home/ann and /home are refused, while /home/ann/Vault
    // passes this test.
    return tl::make_unexpected(std::string(kChooseDedicatedFolder));
  }
  // Answered so that the caller goes on with the very path that was tested, not with a link that
  // could lead elsewhere later.
  return canonical;
}

// Placement comes first because check_folder_writable creates a probe file, and a refused folder
// must not get one.
tl::expected<void, std::string> check_dedicated_folder(const fs::path& folder, const std::optional<fs::path>& home) {
  auto canonical = check_dedicated_placement(folder, home);
  if (!canonical) return tl::make_unexpected(canonical.error());
  return check_folder_writable(*canonical);
}

}  // namespace kv::catalogue
