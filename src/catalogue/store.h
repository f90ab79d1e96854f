// The catalogue store: the app data folder and the Archive root, identifiers and time stamps,
// loading index.json (with the default catalogue on first use and the load-time repairs), writing
// it back, the catalogue lock, and where each asset's package folder lies.
//
// Every caller loads index.json, changes its own copy and writes it back. The last catalogue that a
// listing or a catalogue edit saw is kept in memory with index.json's stamp (see IndexStamp), and the
// next load that finds index.json unchanged since then takes that catalogue instead of parsing the
// file again (never a copy: a catalogue of thousands of thumbnails is held once); a write by any
// other caller forgets it. index.json is read and written in pieces (index_file.h), never held whole
// as text beside its catalogue.
// Thread-safety: whoever reads, changes and rewrites index.json or tags.json holds CATALOGUE_LOCK
// from its load_or_create_index until it has written back or given up. load_index takes the lock
// itself (never call it while holding the lock); locate_package and archive_root take no lock.
// Lock order: CATALOGUE_LOCK before the seal lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/atomic_write.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "platform/named_mutex.h"
#include "platform/places.h"

namespace kv::catalogue {

// Serialises every read-modify-write of index.json and tags.json in this process; guards no data.
// Taken only through CatalogueLock, which adds the lock between processes.
inline std::mutex CATALOGUE_LOCK;

inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// CATALOGUE_LOCK, then the flock of catalogue.lock in the app data folder, so that two processes on
// one app data folder never lose each other's changes; both are released together.
class CatalogueLock {
 public:
  // Waits for both locks; the system's text when the lock file cannot be opened or locked.
  static tl::expected<CatalogueLock, std::string> take(const Root& root);
  // The same without waiting: nullopt while another thread or process holds either lock.
  static tl::expected<std::optional<CatalogueLock>, std::string> try_take(const Root& root);

 private:
  CatalogueLock(std::unique_lock<std::mutex> thread_lock, platform::NamedMutexGuard file_lock)
      : thread_lock_(std::move(thread_lock)), file_lock_(std::move(file_lock)) {}
  std::unique_lock<std::mutex> thread_lock_;
  platform::NamedMutexGuard file_lock_;  // destroyed first: the other process may go on
};

// The app data folder of the command, created with its parents when missing.
tl::expected<std::filesystem::path, std::string> app_data_dir(platform::Places& places);

// The Archive root: the folder named by the text of archive-location.txt (as written, or without one
// line end an editor added) when that names an existing folder, else "archive" in the app data
// folder, created if missing.
// Resolved once per command (the answer, error included, is kept in `places`).
tl::expected<Root, std::string> archive_root(platform::Places& places);

// True when `id` has 1 to 64 characters, each an ASCII letter, digit, '-' or '_'.
bool is_valid_id(std::string_view id);

// The current UTC time as "2024-05-01T09:03:07.045Z".
std::string now_timestamp();

// A time given in milliseconds since 1970-01-01 UTC in the same form; earlier times give the epoch.
std::string format_timestamp(std::int64_t unix_milliseconds);

// The whole content of a regular text file; the system's text when it cannot be read (a FIFO or
// folder included, without waiting), kNotUtf8 when it is not UTF-8.
tl::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The catalogue of `root`: index.json read, repaired and (when a repair changed it) rewritten, with
// fresh drive flags; the catalogue kept in memory is taken when index.json is unchanged. Only a missing index.json gives the default catalogue, which is written; any
// other failure to read it is returned, and a file that does not parse is left untouched and its
// reader's message returned. The caller holds a CatalogueLock until it has written back or given up.
tl::expected<ArchiveIndex, std::string> load_or_create_index(const Root& root);

// load_or_create_index under a CatalogueLock, for callers that only read; refreshes the drive flags
// once more and releases the lock before returning.
tl::expected<ArchiveIndex, std::string> load_index(const Root& root);

// One version of index.json as a load or a write left it: the file's stamp, and for a file read
// while its times were too recent to tell a later write in the same clock tick apart, a hash of its
// bytes.
struct IndexStamp {
  platform::FileStamp file;
  std::optional<std::size_t> bytes_hash;
};

// A catalogue with the stamp of the index.json it is exactly (none after a failed write or before
// the first load).
struct LoadedIndex {
  ArchiveIndex index;
  std::optional<IndexStamp> stamp;
};

// load_index into `loaded`, for a caller that loads the same catalogue several times (the listing):
// when index.json is unchanged since `loaded` was read, the catalogue kept is the one the load would
// give and only its drive flags are refreshed. On failure `loaded` is left as it was. The catalogue
// kept in memory is taken when it is current; hand `loaded` back with keep_index when done with it.
tl::expected<void, std::string> load_index(const Root& root, LoadedIndex& loaded);

// load_index into `loaded` for a reader that must not wait for a long holder of the catalogue lock (a
// move copies whole Archives under it). With the lock free it is exactly load_index(root, loaded) and
// gives true. While another holds the lock it gives false and writes nothing: index.json is read as it
// stands, which is one whole version because every writer replaces it by rename, and its repairs are
// made in memory only; such a catalogue keeps the stamp of the file only when no repair changed it, so
// it is never kept or reused as that file when it is not exactly what the file says. A missing
// index.json is waited for, since only the lock's holder may create it.
tl::expected<bool, std::string> load_index_unless_busy(const Root& root, LoadedIndex& loaded);

// For one read-modify-write under a CatalogueLock that the caller holds: load_or_create_index, taking
// the catalogue kept in memory when index.json is unchanged (it is no longer kept); then
// write_index(root, loaded) and keep_index when the change is done.
tl::expected<LoadedIndex, std::string> take_index(const Root& root);

// Writes loaded.index as write_index does and stamps `loaded` with what was written.
tl::expected<void, std::string> write_index(const Root& root, LoadedIndex& loaded);

// Keeps `loaded` in memory for the next load of `root` when it carries a stamp (which every load
// checks against index.json before trusting it). Needs no lock.
void keep_index(const Root& root, LoadedIndex loaded);

// Writes root/index.json (pretty form) atomically, creating `root` when missing, and forgets the
// catalogue kept in memory for it. The caller holds a CatalogueLock.
tl::expected<void, std::string> write_index(const Root& root, const ArchiveIndex& index);

// The load-time repairs in their fixed order, and the upgrade to INDEX_VERSION; true when anything
// changed.
bool repair_index(ArchiveIndex& index);

// The catalogue of a root without one: library "Home", collection "General" in it, Archive
// "Welcome" in that, no assets.
ArchiveIndex default_catalogue();

// The identifier of the first Archive of `collection_id`; when there is none, a new Archive named
// `name` is appended to `index` (in memory only) and its identifier returned.
std::string archive_for_collection(ArchiveIndex& index, std::string_view collection_id, std::string_view name);

// A library with a fresh identifier, the given name and display position, created now, with
// nothing else set.
Library new_library(std::string name, std::int32_t sort_order);

// An Archive with a fresh identifier, the given name and collection, created now; its sortOrder is
// `position` (its place among all Archives), held at the largest 32-bit value.
Archive new_archive(std::string name, std::string collection_id, std::size_t position);

// A collection with the given identifier, name and library, created now, with nothing else set.
Collection new_collection(std::string id, std::string name, std::optional<std::string> library_id);

// How many times this process has read the whole of an index.json (loads that parsed it, and
// locate_package), for tests that check a command reads the catalogue only as often as it must.
std::uint64_t index_file_reads();

// The package folder of `asset_id`, read from index.json without the lock and without repairs (an
// unreadable file gives the default folder, one that does not parse an empty catalogue).
// kPackageNotInArchive for an identifier that is not valid.
tl::expected<platform::Beneath, std::string> locate_package(const Root& root, std::string_view asset_id);

}  // namespace kv::catalogue
