#include "catalogue/locations.h"

#include <system_error>

#include "catalogue/access.h"
#include "catalogue/drives.h"
#include "catalogue/record_visit.h"
#include "catalogue/store.h"
#include "catalogue/strict_json.h"
#include "catalogue/text.h"
#include "platform/files.h"
#include "platform/os_error.h"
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

template <class V, RecordOf<StorageLocation> R>
constexpr void visit_fields(V& v, R& r) {
  v("id", r.id, FieldRule::required);
  v("label", r.label, FieldRule::required);
  v("path", r.path, FieldRule::required);
  v("volumeName", r.volume_name, FieldRule::when_present);
  v("addedAt", r.added_at, FieldRule::required);
}

template <class V, RecordOf<LocationFile> R>
constexpr void visit_fields(V& v, R& r) {
  v("version", r.version, FieldRule::defaulted);
  v("scanIntervalHours", r.scan_interval_hours, FieldRule::defaulted);
  v("locations", r.locations, FieldRule::defaulted);
}

namespace {

namespace fs = std::filesystem;

}  // namespace

tl::expected<LocationFile, std::string> parse_locations(std::string_view text) {
  return strict_json::parse_placed<LocationFile>(text);
}

tl::expected<LocationFile, std::string> load_locations(const fs::path& app_data) {
  fs::path file = app_data / kLocationsFileName;
  // Anything but a plain file (a link, a FIFO, a folder) counts as missing; the read itself never
  // follows a link or waits on a FIFO, should the name change in between.
  if (!platform::is_plain_file(file)) return LocationFile{};
  auto text = read_text_file(file);
  if (!text) return tl::make_unexpected(text.error());
  return parse_locations(*text);
}

tl::expected<fs::path, std::string> check_dedicated_placement(const fs::path& folder, const std::optional<fs::path>& home) {
  std::error_code error;
  fs::path canonical = fs::canonical(folder, error);
  if (error) return tl::make_unexpected(platform::os_error_text(error));
  // The top of a disk: the file-system root, or any folder another file system is mounted on (a
  // removable volume, a network share, a second disk).
  if (platform::is_mount_point(canonical)) return tl::make_unexpected(std::string(kChooseDedicatedFolder));
  if (home && !home->empty()) {
    fs::path canonical_home = fs::canonical(*home, error);
    if (!error && is_under(canonical_home, canonical)) return tl::make_unexpected(std::string(kChooseDedicatedFolder));
  }
  return canonical;
}

tl::expected<void, std::string> check_dedicated_folder(const fs::path& folder, const std::optional<fs::path>& home) {
  auto canonical = check_dedicated_placement(folder, home);
  if (!canonical) return tl::make_unexpected(canonical.error());
  return check_folder_writable(*canonical);
}

}  // namespace kv::catalogue
