#include "catalogue/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "catalogue/drives.h"
#include "catalogue/index_file.h"
#include "catalogue/record_json.h"
#include "catalogue/text.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/uuid.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHomeLibraryName = "Home";
constexpr const char* kGeneralCollectionName = "General";
constexpr const char* kWelcomeArchiveName = "Welcome";
constexpr const char* kPhoneSource = "kestrelshot";
constexpr const char* kSealedLocal = "sealed-local";

tl::expected<fs::path, std::string> create_folder(const fs::path& folder) {
  if (auto created = platform::create_folders(folder); !created) return tl::make_unexpected(created.error());
  return folder;
}

std::optional<fs::path> existing_folder(std::string_view text) {
  std::error_code error;
  if (text.empty() || !fs::is_directory(fs::path(text), error)) return std::nullopt;
  return fs::path(text);
}

// The root named in archive-location.txt when it names an existing folder. The program writes the
// chosen path exactly, spaces at its ends included, since a folder name may end in one; a line end
// that an editor added is dropped only when the text as it stands names no folder.
std::optional<fs::path> chosen_root(const fs::path& app_data) {
  auto text = read_text_file(app_data / kArchiveLocationFileName);
  if (!text) return std::nullopt;
  if (auto exact = existing_folder(*text)) return exact;
  std::string_view edited = *text;
  if (edited.ends_with('\n')) edited.remove_suffix(1);
  if (edited.ends_with('\r')) edited.remove_suffix(1);
  if (edited.size() == text->size()) return std::nullopt;
  return existing_folder(edited);
}

tl::expected<fs::path, std::string> find_archive_root(platform::Places& places) {
  auto app_data = places.app_data();
  if (!app_data) return app_data;
  if (auto chosen = chosen_root(*app_data)) return *chosen;
  return create_folder(*app_data / kDefaultRootFolderName);
}

// a. Phone imports never carry a confirmed anchor: a claimed reference is kept apart, unverified.
bool repair_phone_assets(ArchiveIndex& index) {
  bool changed = false;
  for (Asset& asset : index.assets) {
    if (asset.source != kPhoneSource) continue;
    if (asset.anchor_reference) {
      if (!asset.phone_anchor_claim) asset.phone_anchor_claim = std::move(asset.anchor_reference);
      asset.anchor_reference.reset();
      changed = true;
    }
    if (asset.seal_status != kSealedLocal) {
      asset.seal_status = kSealedLocal;
      changed = true;
    }
  }
  return changed;
}

const Library* find_home(const ArchiveIndex& index) {
  auto home = std::find_if(index.libraries.begin(), index.libraries.end(),
                           [](const Library& library) { return library.name == kHomeLibraryName; });
  return home == index.libraries.end() ? nullptr : &*home;
}

// b. There is always a library "Home", first in display order when it had to be made.
bool repair_home_library(ArchiveIndex& index) {
  if (find_home(index)) return false;
  std::int32_t sort_order = -1;
  if (!index.libraries.empty()) {
    auto lowest = std::min_element(index.libraries.begin(), index.libraries.end(),
                                   [](const Library& a, const Library& b) { return a.sort_order < b.sort_order; });
    std::int32_t smallest = lowest->sort_order;
    sort_order = smallest == std::numeric_limits<std::int32_t>::min() ? smallest : smallest - 1;
  }
  index.libraries.insert(index.libraries.begin(), new_library(kHomeLibraryName, sort_order));
  return true;
}

// c. Every collection belongs to a library that exists.
bool repair_orphan_collections(ArchiveIndex& index) {
  const Library* home = find_home(index);
  if (!home) return false;
  bool changed = false;
  for (Collection& collection : index.collections) {
    bool known = collection.library_id &&
                 std::any_of(index.libraries.begin(), index.libraries.end(),
                             [&](const Library& library) { return library.id == *collection.library_id; });
    if (!known) {
      collection.library_id = home->id;
      changed = true;
    }
  }
  return changed;
}

// d. A catalogue from before Archives existed gets one Archive per collection.
bool repair_no_archives(ArchiveIndex& index) {
  if (!index.archives.empty()) return false;
  for (std::size_t position = 0; position < index.collections.size(); ++position) {
    const Collection& collection = index.collections[position];
    index.archives.push_back(new_archive(collection.name, collection.id, position));
  }
  return !index.archives.empty();
}

using FirstArchives = std::map<std::string, std::string, std::less<>>;  // collection id -> Archive id

// e. Every collection has an Archive. Returns the table of each collection's first Archive.
FirstArchives repair_collections_without_archive(ArchiveIndex& index, bool& changed) {
  FirstArchives first;
  for (const Archive& archive : index.archives) first.emplace(archive.collection_id, archive.id);
  for (const Collection& collection : index.collections) {
    if (first.contains(collection.id)) continue;
    Archive archive = new_archive(collection.name, collection.id, index.archives.size());
    first.emplace(collection.id, archive.id);
    index.archives.push_back(std::move(archive));
    changed = true;
  }
  return first;
}

// f. Every asset sits in an Archive and follows that Archive's collection.
bool repair_asset_placement(ArchiveIndex& index, const FirstArchives& first) {
  bool changed = false;
  for (Asset& asset : index.assets) {
    auto own = std::find_if(index.archives.begin(), index.archives.end(),
                            [&](const Archive& archive) { return archive.id == asset.archive_id; });
    if (own != index.archives.end()) {
      if (asset.collection_id != own->collection_id) {
        asset.collection_id = own->collection_id;
        changed = true;
      }
    } else if (auto by_collection = first.find(asset.collection_id); by_collection != first.end()) {
      asset.archive_id = by_collection->second;
      changed = true;
    } else if (!index.archives.empty()) {
      asset.archive_id = index.archives.front().id;
      asset.collection_id = index.archives.front().collection_id;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

tl::expected<CatalogueLock, std::string> CatalogueLock::take(const Root& root) {
  std::unique_lock thread_lock(CATALOGUE_LOCK);
  auto file_lock = platform::lock_named_mutex(root.app_data / kCatalogueLockFile);
  if (!file_lock) return tl::make_unexpected(file_lock.error());
  return CatalogueLock(std::move(thread_lock), std::move(*file_lock));
}

tl::expected<std::optional<CatalogueLock>, std::string> CatalogueLock::try_take(const Root& root) {
  std::unique_lock thread_lock(CATALOGUE_LOCK, std::try_to_lock);
  if (!thread_lock.owns_lock()) return std::optional<CatalogueLock>();
  auto file_lock = platform::try_lock_named_mutex(root.app_data / kCatalogueLockFile, platform::LockMode::exclusive);
  if (!file_lock) return tl::make_unexpected(file_lock.error());
  if (!*file_lock) return std::optional<CatalogueLock>();
  return std::optional<CatalogueLock>(CatalogueLock(std::move(thread_lock), std::move(**file_lock)));
}

tl::expected<fs::path, std::string> app_data_dir(platform::Places& places) { return places.app_data(); }

tl::expected<Root, std::string> archive_root(platform::Places& places) {
  if (!places.archive_root_memo) places.archive_root_memo = find_archive_root(places);
  if (!*places.archive_root_memo) return tl::make_unexpected(places.archive_root_memo->error());
  return Root{**places.archive_root_memo, *places.app_data(), places.home()};
}

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string format_timestamp(std::int64_t unix_milliseconds) {
  std::int64_t milliseconds = std::max<std::int64_t>(unix_milliseconds, 0);
  std::int64_t days = milliseconds / 86'400'000;
  std::int64_t second_of_day = (milliseconds / 1000) % 86'400;
  // Civil date from a day count, proleptic Gregorian calendar (days are never negative here).
  std::int64_t z = days + 719'468;
  std::int64_t era = z / 146'097;
  std::int64_t day_of_era = z % 146'097;
  std::int64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  std::int64_t year = year_of_era + 400 * era + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60, milliseconds % 1000);
}

std::string now_timestamp() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return format_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

tl::expected<std::string, std::string> read_text_file(const fs::path& path) {
  auto bytes = platform::read_regular_file_errno(path);
  if (!bytes) return tl::make_unexpected(platform::os_error_text(bytes.error()));
  if (!is_valid_utf8(*bytes)) return tl::make_unexpected(std::string(kNotUtf8));
  return std::move(*bytes);
}

ArchiveIndex default_catalogue() {
  ArchiveIndex index;
  index.version = INDEX_VERSION;
  Library home = new_library(kHomeLibraryName, 0);
  Collection general = new_collection(platform::new_uuid_v4(), kGeneralCollectionName, home.id);
  Archive welcome = new_archive(kWelcomeArchiveName, general.id, 0);
  index.libraries.push_back(std::move(home));
  index.collections.push_back(std::move(general));
  index.archives.push_back(std::move(welcome));
  return index;
}

bool repair_index(ArchiveIndex& index) {
  bool changed = repair_phone_assets(index);
  changed |= repair_home_library(index);
  changed |= repair_orphan_collections(index);
  changed |= repair_no_archives(index);
  FirstArchives first = repair_collections_without_archive(index, changed);
  changed |= repair_asset_placement(index, first);
  if (index.version != INDEX_VERSION) {
    index.version = INDEX_VERSION;
    changed = true;
  }
  return changed;
}

namespace {

// A file written less than this long ago may be written again with the same times: file systems keep
// them in ticks of up to two seconds.
constexpr std::int64_t kRecentWriteNs = 3'000'000'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool written_recently(const platform::FileStamp& file) { return file.modified_ns > now_ns() - kRecentWriteNs; }

// The stamp of the index.json that `read` read; none when the file changed while it was read.
std::optional<IndexStamp> stamp_of_read(const IndexFileRead& read) {
  if (!read.stamp) return std::nullopt;
  return IndexStamp{*read.stamp, read.bytes_hash};
}

// The stamp of index.json as this process just wrote it; none when it cannot be had. Every writer
// replaces the file with a new one, so the next version has another inode or other times.
std::optional<IndexStamp> stamp_of_written(const fs::path& file) {
  auto stamp = platform::file_stamp(file);
  if (!stamp) return std::nullopt;
  return IndexStamp{*stamp, std::nullopt};
}

// True when index.json is still the version `stamp` describes. A version read within one tick of the
// clock of its writing is told apart by its bytes; once its times are old enough, the stamp says it.
bool still_current(const fs::path& file, IndexStamp& stamp) {
  auto now = platform::file_stamp(file);
  if (!now || *now != stamp.file) return false;
  if (!stamp.bytes_hash) return true;
  // Times read before the bytes: a write after this check gets a later tick than these.
  const bool recent = written_recently(*now);
  if (index_file_hash(file) != stamp.bytes_hash) return false;
  if (!recent) stamp.bytes_hash.reset();
  return true;
}

std::atomic<std::uint64_t> whole_reads{0};

// The last catalogue a listing or an edit saw, with its index.json and that file's stamp.
struct KeptIndex {
  fs::path file;
  LoadedIndex loaded;
};

std::mutex KEPT_INDEX_LOCK;  // guards kept_index(); taken inside CATALOGUE_LOCK, never around file work
std::optional<KeptIndex>& kept_index() {
  static std::optional<KeptIndex> kept;
  return kept;
}

void forget_kept(const fs::path& file) {
  std::optional<KeptIndex> dropped;  // freed outside the lock
  std::scoped_lock lock(KEPT_INDEX_LOCK);
  if (kept_index() && kept_index()->file == file) dropped = std::exchange(kept_index(), std::nullopt);
}

// The kept catalogue of `file` when the file is still that version, moved out: a copy would have the
// caller hold the catalogue twice. The stamp is checked on a copy, so that checking needs no lock
// held over file work.
std::optional<LoadedIndex> kept_if_current(const fs::path& file) {
  std::optional<IndexStamp> stamp;
  {
    std::scoped_lock lock(KEPT_INDEX_LOCK);
    if (!kept_index() || kept_index()->file != file) return std::nullopt;
    stamp = kept_index()->loaded.stamp;
  }
  if (!stamp || !still_current(file, *stamp)) {
    forget_kept(file);
    return std::nullopt;
  }
  std::scoped_lock lock(KEPT_INDEX_LOCK);
  // Another catalogue may have been kept since the check; only the one checked may be handed out.
  if (!kept_index() || kept_index()->file != file) return std::nullopt;
  if (!kept_index()->loaded.stamp || kept_index()->loaded.stamp->file != stamp->file) return std::nullopt;
  kept_index()->loaded.stamp = stamp;
  return std::move(std::exchange(kept_index(), std::nullopt)->loaded);
}

// Writes index.json; the stamp of what was written, none when the file could not be stamped (the next
// load then parses it).
tl::expected<std::optional<IndexStamp>, std::string> write_stamped(const Root& root, const ArchiveIndex& index) {
  forget_kept(root / kIndexFileName);
  if (auto folder = create_folder(root.folder); !folder) return tl::make_unexpected(folder.error());
  if (auto written = write_index_file(root / kIndexFileName, index); !written) {
    return tl::make_unexpected(written.error());
  }
  return stamp_of_written(root / kIndexFileName);
}

// Reads, parses and repairs index.json (the default catalogue when it is missing), rewriting it when
// a repair changed it; starts from the kept catalogue when index.json is unchanged since it was kept.
tl::expected<LoadedIndex, std::string> load_or_create(const Root& root) {
  const fs::path file = root / kIndexFileName;
  if (auto kept = kept_if_current(file)) {
    // The kept catalogue is one an edit left, which the repairs may still have work on.
    if (repair_index(kept->index)) {
      auto stamp = write_stamped(root, kept->index);
      if (!stamp) return tl::make_unexpected(stamp.error());
      kept->stamp = std::move(*stamp);
    }
    return std::move(*kept);
  }
  ++whole_reads;
  auto read = read_index_file(file, written_recently);
  if (!read && read.error() == ENOENT) {
    LoadedIndex loaded{default_catalogue(), std::nullopt};
    auto stamp = write_stamped(root, loaded.index);
    if (!stamp) return tl::make_unexpected(stamp.error());
    loaded.stamp = std::move(*stamp);
    return loaded;
  }
  if (!read) return tl::make_unexpected(platform::os_error_text(read.error()));
  if (!read->index) return tl::make_unexpected(std::move(read->index.error()));
  LoadedIndex loaded{std::move(*read->index), std::nullopt};
  if (repair_index(loaded.index)) {
    auto stamp = write_stamped(root, loaded.index);
    if (!stamp) return tl::make_unexpected(stamp.error());
    loaded.stamp = std::move(*stamp);
  } else {
    loaded.stamp = stamp_of_read(*read);
  }
  return loaded;
}

// The catalogue as index.json stands, for a reader that does not hold the lock: repaired in memory
// only, and stamped only when that left it exactly the file's. Nothing when there is no index.json.
tl::expected<std::optional<LoadedIndex>, std::string> read_without_lock(const fs::path& file) {
  if (auto kept = kept_if_current(file)) {
    if (repair_index(kept->index)) kept->stamp.reset();
    return kept;
  }
  ++whole_reads;
  auto read = read_index_file(file, written_recently);
  if (!read && read.error() == ENOENT) return std::optional<LoadedIndex>();
  if (!read) return tl::make_unexpected(platform::os_error_text(read.error()));
  if (!read->index) return tl::make_unexpected(std::move(read->index.error()));
  LoadedIndex loaded{std::move(*read->index), std::nullopt};
  if (!repair_index(loaded.index)) loaded.stamp = stamp_of_read(*read);
  return loaded;
}

// load_index(root, loaded) for a caller that holds the CatalogueLock.
tl::expected<void, std::string> load_locked(const Root& root, LoadedIndex& loaded) {
  // The same version of index.json loads to the same catalogue, which needed no repair then and
  // needs none now; only the drive flags can have changed.
  if (loaded.stamp && still_current(root / kIndexFileName, *loaded.stamp)) {
    refresh_drive_flags(loaded.index.archives, root.home);
    return {};
  }
  auto fresh = load_or_create(root);
  if (!fresh) return tl::make_unexpected(fresh.error());
  refresh_drive_flags(fresh->index.archives, root.home);
  loaded = std::move(*fresh);
  return {};
}

}  // namespace

tl::expected<ArchiveIndex, std::string> load_or_create_index(const Root& root) {
  auto loaded = load_or_create(root);
  if (!loaded) return tl::make_unexpected(loaded.error());
  refresh_drive_flags(loaded->index.archives, root.home);
  return std::move(loaded->index);
}

tl::expected<ArchiveIndex, std::string> load_index(const Root& root) {
  auto lock = CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto index = load_or_create_index(root);
  if (index) refresh_drive_flags(index->archives, root.home);
  return index;
}

tl::expected<void, std::string> load_index(const Root& root, LoadedIndex& loaded) {
  auto lock = CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  return load_locked(root, loaded);
}

tl::expected<bool, std::string> load_index_unless_busy(const Root& root, LoadedIndex& loaded) {
  auto lock = CatalogueLock::try_take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  if (*lock) {
    if (auto done = load_locked(root, loaded); !done) return tl::make_unexpected(done.error());
    return true;
  }
  const fs::path file = root / kIndexFileName;
  if (loaded.stamp && still_current(file, *loaded.stamp)) {
    refresh_drive_flags(loaded.index.archives, root.home);
    return false;
  }
  auto read = read_without_lock(file);
  if (!read) return tl::make_unexpected(read.error());
  if (!*read) {
    if (auto waited = load_index(root, loaded); !waited) return tl::make_unexpected(waited.error());
    return true;
  }
  loaded = std::move(**read);
  refresh_drive_flags(loaded.index.archives, root.home);
  return false;
}

tl::expected<LoadedIndex, std::string> take_index(const Root& root) {
  auto loaded = load_or_create(root);
  if (loaded) refresh_drive_flags(loaded->index.archives, root.home);
  return loaded;
}

tl::expected<void, std::string> write_index(const Root& root, LoadedIndex& loaded) {
  loaded.stamp.reset();
  auto stamp = write_stamped(root, loaded.index);
  if (!stamp) return tl::make_unexpected(stamp.error());
  loaded.stamp = std::move(*stamp);
  return {};
}

void keep_index(const Root& root, LoadedIndex loaded) {
  if (!loaded.stamp) return;
  std::optional<KeptIndex> dropped{KeptIndex{root / kIndexFileName, std::move(loaded)}};
  std::scoped_lock lock(KEPT_INDEX_LOCK);
  std::swap(dropped, kept_index());
}

tl::expected<void, std::string> write_index(const Root& root, const ArchiveIndex& index) {
  auto written = write_stamped(root, index);
  if (!written) return tl::make_unexpected(written.error());
  return {};
}

std::string archive_for_collection(ArchiveIndex& index, std::string_view collection_id, std::string_view name) {
  for (const Archive& archive : index.archives) {
    if (archive.collection_id == collection_id) return archive.id;
  }
  index.archives.push_back(new_archive(std::string(name), std::string(collection_id), index.archives.size()));
  return index.archives.back().id;
}

Library new_library(std::string name, std::int32_t sort_order) {
  Library library;
  library.id = platform::new_uuid_v4();
  library.name = std::move(name);
  library.created_at = now_timestamp();
  library.sort_order = sort_order;
  return library;
}

Archive new_archive(std::string name, std::string collection_id, std::size_t position) {
  Archive archive;
  archive.id = platform::new_uuid_v4();
  archive.name = std::move(name);
  archive.collection_id = std::move(collection_id);
  archive.created_at = now_timestamp();
  archive.sort_order =
      static_cast<std::int32_t>(std::min<std::size_t>(position, std::numeric_limits<std::int32_t>::max()));
  return archive;
}

Collection new_collection(std::string id, std::string name, std::optional<std::string> library_id) {
  Collection collection;
  collection.id = std::move(id);
  collection.name = std::move(name);
  collection.created_at = now_timestamp();
  collection.library_id = std::move(library_id);
  return collection;
}

std::uint64_t index_file_reads() { return whole_reads; }

tl::expected<platform::Beneath, std::string> locate_package(const Root& root, std::string_view asset_id) {
  if (!is_valid_id(asset_id)) return tl::make_unexpected(std::string(kPackageNotInArchive));
  ++whole_reads;
  auto read = read_index_file(root / kIndexFileName, nullptr);
  if (!read || !read->text_read) return default_package_dir(root, asset_id);
  return package_dir_by_id(root, read->index ? *read->index : ArchiveIndex{}, asset_id);
}

}  // namespace kv::catalogue
