#include "backup/phone_import.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>

#include "backup/phone_journal.h"
#include "backup/phone_manifest.h"
#include "catalogue/libraries.h"
#include "catalogue/package_move_lock.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "catalogue/text_rules.h"
#include "kvxproof/check_rows.h"
#include "platform/file_names.h"
#include "platform/folder_hold.h"
#include "platform/folder_tree.h"
#include "platform/os_error.h"
#include "platform/uuid.h"
#include "vault/anchor.h"
#include "vault/original.h"
#include "vault/seal.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using catalogue::Asset;
using kvxproof::Json;

// `format` must contain "{}": without it find gives npos and replace throws std::out_of_range. One
// placeholder is filled, so a "{}" inside `name` itself stays as text.
std::string named(const char* format, std::string_view name) {
  std::string text = format;
  text.replace(text.find("{}"), 2, name);
  return text;
}

// Plain ASCII ranges, so the locale plays no part: "C:" and "c:clip.mov" match, "1:" and "C" do
// not.
bool is_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// One ordinary file name ending in ".kvxproof": no separator of either platform, no NUL, no "C:".
bool is_plain_proof_name(std::string_view name) {
  // The length 3 is given because the set holds a NUL: built from the bare literal, the view would
  // end before it and let a name with an embedded NUL through.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (name == "." || name == ".." || is_drive_prefix(name)) return false;
  // The suffix has 9 characters, so 10 asks for at least one before it: "a.kvxproof" passes,
  // ".kvxproof" alone does not. The comparison is case-sensitive.
  return name.size() >= 10 && name.ends_with(kProofFileSuffix);
}

// Unicode white space trimmed, ASCII letters lower-cased; nothing unless 64 hexadecimal digits.
std::optional<std::string> normalized_fingerprint(std::string_view listed) {
  // One spelling is needed because the result is compared as a plain string, with the digest of
  // the extracted media and with the lower-cased digests of the catalogue.
  std::string fingerprint = catalogue::ascii_lower(catalogue::trim_white_space(listed));
  if (fingerprint.size() != 64 || !catalogue::is_lower_hex(fingerprint)) return std::nullopt;
  return fingerprint;
}

// The last ordinary component of a name written on any platform; nothing for "", "..", a root.
std::optional<std::string> last_component(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Removed before splitting, as ':' is not a separator below: "C:clip.mov" becomes "clip.mov".
  if (is_drive_prefix(name)) name.remove_prefix(2);
  std::string_view last;
  std::size_t start = 0;
  // Runs one step past the last character, so that the end of the name closes a part just as a
  // separator does. "a/b\clip.mov" yields "a", "b" and, at i == size, "clip.mov".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    const std::string_view part = name.substr(start, i - start);
    // Empty parts and "." do not replace the last part, so "clip.mov/." still gives "clip.mov". A
    // ".." does replace it, so "a/.." ends as nothing instead of "a".
    if (!part.empty() && part != ".") last = part;
    start = i + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

// The pointer leads into `value`, so it lasts no longer than that object does unchanged. A missing
// member and one of another type both give null.
const Json* string_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? &*found : nullptr;
}

// Callers cannot tell a missing member, a member that is not a string and an empty string apart.
std::string string_or_empty(const Json& value, const char* key) {
  const Json* member = string_member(value, key);
  return member ? member->get<std::string>() : std::string();
}

// Tries the inner "download_name", then the header's media "filename", then kExtractedMediaName.
// The choice is made on presence: a "download_name" such as ".." has no usable component and gives
// kExtractedMediaName, without a look at the header. The name comes from the package, so it is cut
// to its last component before it is joined to the work folder.
std::string media_display_name(const kvxproof::OpenedPackage& package) {
  const Json* name = string_member(package.inner_meta, "download_name");
  if (!name && package.header.is_object()) {
    const auto media = package.header.find("media");
    if (media != package.header.end()) name = string_member(*media, "filename");
  }
  if (!name) return kExtractedMediaName;
  auto last = last_component(name->get<std::string>());
  return last ? platform::derived_file_name("", *last) : std::string(kExtractedMediaName);
}

// Work folders are made here and the clean-up at the start of an import searches here, so the two
// must keep using the same place.
fs::path temporary_folder() { return platform::system_temporary_folder(); }

// The private folder of one file's media; removed with everything in it when it goes out of scope.
// It is held while it lives, so that only a killed import's folder is free for the start-up clean-up.
class PhoneWorkFolder {
 public:
  static tl::expected<PhoneWorkFolder, std::string> create() {
    const fs::path parent = temporary_folder();
    // A fresh name made here and now; an existing folder of that name is never taken over.
    auto made = platform::make_held_folder(parent, [] {
      // owner_pid reads this name back, so the process id has to follow the prefix directly and
      // end with a '-'. The UUID keeps the folders of one process apart.
      return std::string(kPhoneTemporaryPrefix) + std::to_string(::getpid()) + "-" + platform::new_uuid_v4();
    });
    if (!made) return tl::make_unexpected(made.error());
    return PhoneWorkFolder(parent, std::move(made->name), std::move(made->folder));
  }
  // exchange leaves the source's name empty, which tells its destructor to remove nothing. A
  // merely moved-from string has no guaranteed value, and the folder could be deleted while the
  // new owner still uses it.
  PhoneWorkFolder(PhoneWorkFolder&& other) noexcept
      : parent_(std::move(other.parent_)), name_(std::exchange(other.name_, {})), hold_(std::move(other.hold_)) {}
  // Two copies would both remove the same folder, the first while the second still works in it.
  PhoneWorkFolder(const PhoneWorkFolder&) = delete;
  PhoneWorkFolder& operator=(const PhoneWorkFolder&) = delete;
  // The body runs before the members are destroyed, so the tree is gone before hold_ gives up the
  // lock. A failed removal cannot be reported from here; remove_stale_phone_folders can pick up
  // the remainder once this process has ended.
  ~PhoneWorkFolder() {
    if (!name_.empty()) (void)platform::remove_tree(place());
  }
  platform::Beneath place() const { return platform::Beneath{parent_, name_}; }

 private:
  PhoneWorkFolder(fs::path parent, std::string name, platform::FileHandle hold)
      : parent_(std::move(parent)), name_(std::move(name)), hold_(std::move(hold)) {}
  fs::path parent_;
  std::string name_;
  platform::FileHandle hold_;  // the folder's flock, released after the removal
};

// Resolves links and needs the path to exist; the error_code overload turns a failure into nothing
// instead of an exception.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// `fingerprint` must already be normalised, as just the asset's side is lower-cased here. An asset
// with no full digest matches nothing.
bool same_media(const Asset& asset, const std::string& fingerprint) {
  return asset.sha256.size() == 64 && catalogue::ascii_lower(asset.sha256) == fingerprint;
}

bool names_asset(const catalogue::ArchiveIndex& index, const std::string& id) {
  return std::any_of(index.assets.begin(), index.assets.end(), [&](const Asset& asset) { return asset.id == id; });
}

bool holds_media(const catalogue::ArchiveIndex& index, const std::string& fingerprint) {
  return std::any_of(index.assets.begin(), index.assets.end(),
                     [&](const Asset& asset) { return same_media(asset, fingerprint); });
}

// Hands `loaded` to the store's keeping, so that the next load or change of the catalogue through
// the store starts from it instead of parsing index.json again (when the file is still that version);
// `loaded` is empty afterwards, and its next load takes back whatever the store then keeps.
void lend_to_store(const catalogue::Root& root, catalogue::LoadedIndex& loaded) {
  catalogue::keep_index(root, std::exchange(loaded, {}));
}

// The folder that the package `id` of the Archive `archive_id` has or would have.
tl::expected<platform::Beneath, std::string> package_folder_of(const catalogue::Root& root,
                                                               const catalogue::ArchiveIndex& index,
                                                               const std::string& id, const std::string& archive_id) {
  Asset asset;
  asset.id = id;
  asset.archive_id = archive_id;
  return catalogue::package_dir(root, index.archives, asset);
}

// Where the phone's files go, found or made once per import.
struct PhoneTarget {
  std::string archive_id;
};

tl::expected<PhoneTarget, std::string> find_phone_target(const catalogue::Root& root, catalogue::LoadedIndex& loaded) {
  if (auto done = catalogue::load_index(root, loaded); !done) return tl::make_unexpected(done.error());
  const catalogue::ArchiveIndex& index = loaded.index;
  const auto home = std::find_if(index.libraries.begin(), index.libraries.end(),
                                 [](const catalogue::Library& library) { return library.name == kHomeLibraryName; });
  if (home == index.libraries.end()) return tl::make_unexpected(std::string(kHomeNotInLibrary));
  const auto general = std::find_if(index.collections.begin(), index.collections.end(), [&](const catalogue::Collection& c) {
    return c.library_id == home->id && c.name == kPhoneCollectionName;
  });
  std::string collection_id = general != index.collections.end() ? general->id : std::string();
  // Found as get_or_create_archive would find it, without handing the catalogue over for that.
  const auto existing = std::find_if(index.archives.begin(), index.archives.end(), [&](const catalogue::Archive& a) {
    return a.collection_id == collection_id && catalogue::equal_ignoring_ascii_case(a.name, kPhoneArchiveName);
  });
  if (!collection_id.empty() && existing != index.archives.end()) return PhoneTarget{existing->id};

  const std::string home_id = home->id;
  lend_to_store(root, loaded);
  if (collection_id.empty()) {
    auto made = catalogue::get_or_create_collection(root, kPhoneCollectionName, home_id);
    if (!made) return tl::make_unexpected(made.error());
    collection_id = made->id;
  }
  auto archive = catalogue::get_or_create_archive(root, kPhoneArchiveName, collection_id);
  if (!archive) return tl::make_unexpected(archive.error());
  if (auto done = catalogue::load_index(root, loaded); !done) return tl::make_unexpected(done.error());
  return PhoneTarget{archive->id};
}

// The phone's marks of an opened package.
struct PhoneMarks {
  std::string title;
  std::string description;
  // The text as the package gives it; annotate_phone_asset decides whether it is a transaction
  // hash.
  std::optional<std::string> claim;
};

// Title and description come from the inner metadata and the claim from the header. A missing
// title or description becomes empty text and does not fail the file.
PhoneMarks phone_marks(const kvxproof::OpenedPackage& package) {
  return PhoneMarks{string_or_empty(package.inner_meta, "title"), string_or_empty(package.inner_meta, "description"),
                    kvxproof::phone_anchor_claim(package.header)};
}

void apply_marks(Asset& asset, std::string_view title, std::string_view description,
                 const std::optional<std::string>& claim) {
  asset.source = kPhoneSource;
  asset.title = catalogue::limit_text(title, kPhoneTitleLimit);
  asset.description = catalogue::limit_text(description, kPhoneDescriptionLimit);
  asset.phone_anchor_claim.reset();
  if (claim) {
    if (auto hash = vault::parse_polygon_tx_hash(*claim)) asset.phone_anchor_claim = *hash;
  }
}

void apply_marks(Asset& asset, const PhoneMarks& marks) {
  apply_marks(asset, marks.title, marks.description, marks.claim);
}

// How one listed file ended.
struct FileOutcome {
  enum class Kind { failed, imported, already_present };
  Kind kind = Kind::failed;
  std::string fingerprint;  // normalised
  std::string reason;
  std::optional<fs::path> canonical;  // once it passed the location checks
};

// A record waiting for the next write of index.json: a sealed package's, or the phone's marks for an
// asset that holds the media already but lacks them (an earlier import failed between the two).
struct PendingRecord {
  std::size_t file;  // in manifest order
  std::optional<vault::SealedPackage> sealed;
  std::string marked_id;
  PhoneMarks marks;
  std::optional<std::string> refused;  // why the catalogue did not take it
};

using Clock = std::chrono::steady_clock;

// Files sealed since the last write of index.json. The package-move lock is held shared from before
// the Archive was read until the records are written, so that no move empties the folder meanwhile.
struct Batch {
  catalogue::PackageMoveLock move_lock;
  tl::expected<vault::SealTarget, std::string> target;  // as the catalogue held it when the batch began
  std::vector<PendingRecord> records;
  Clock::time_point opened;
};

// A batch is written once its files took this many times as long as a write of index.json: the
// writes then add at most an eighth to the sealing, however large the catalogue, while a small
// catalogue is still written after every few files.
constexpr int kSealingPerWrite = 8;

// One import's state and what every file needs.
struct ImportRun {
  const PhoneImportServices& services;
  const catalogue::Root& root;
  const PendingTransfer& transfer;
  const PhoneTarget& target;
  PhoneJournal journal;
  std::string unlock_key;
  // A transfer may list one proof many times; its key is derived once.
  kvxproof::DerivedKeys keys{};
  catalogue::LoadedIndex catalogue{};  // as this import last loaded or wrote it
  std::vector<FileOutcome> outcomes{};
  std::vector<std::string> transfer_paths{};
  std::optional<Batch> batch{};
  Clock::duration write_cost{};
};

// Begins a batch under `move_lock`. `loaded_under_lock`: the import's catalogue was loaded after
// that lock was taken; otherwise it is loaded now.
tl::expected<Batch*, std::string> begin_batch(ImportRun& run, catalogue::PackageMoveLock move_lock,
                                              bool loaded_under_lock) {
  if (!loaded_under_lock || !run.catalogue.stamp) {
    if (auto loaded = catalogue::load_index(run.root, run.catalogue); !loaded) return tl::make_unexpected(loaded.error());
  }
  auto target = vault::find_seal_target(run.catalogue.index, run.target.archive_id);
  run.batch.emplace(Batch{std::move(move_lock), std::move(target), {}, Clock::now()});
  return &*run.batch;
}

// The batch the next file goes into, begun with a fresh look at the catalogue when none is open.
tl::expected<Batch*, std::string> open_batch(ImportRun& run) {
  if (run.batch) return &*run.batch;
  auto move_lock = catalogue::take_package_move_lock_shared(run.root);
  if (!move_lock) return tl::make_unexpected(move_lock.error());
  return begin_batch(run, std::move(*move_lock), false);
}

// Puts the batch's records into index.json with one write under the catalogue lock.
tl::expected<void, std::string> write_records(ImportRun& run, std::vector<PendingRecord>& records) {
  lend_to_store(run.root, run.catalogue);
  auto lock = catalogue::CatalogueLock::take(run.root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto loaded = catalogue::take_index(run.root);
  if (!loaded) return tl::make_unexpected(loaded.error());
  for (PendingRecord& record : records) {
    if (record.sealed) {
      auto added = vault::add_sealed_record(run.root, loaded->index, *record.sealed);
      if (!added) record.refused = added.error();
      continue;
    }
    const auto asset = std::find_if(loaded->index.assets.begin(), loaded->index.assets.end(),
                                    [&](const Asset& a) { return a.id == record.marked_id; });
    if (asset != loaded->index.assets.end()) apply_marks(*asset, record.marks);
  }
  if (auto written = catalogue::write_index(run.root, *loaded); !written) return tl::make_unexpected(written.error());
  run.catalogue = std::move(*loaded);
  return {};
}

// A package that no record names and none will: its folder goes, and so does its journal entry.
void discard_package(ImportRun& run, const platform::Beneath& folder, const std::string& id) {
  (void)platform::remove_tree(folder);
  run.journal.settled(id);
}

// Writes the open batch and closes it. A file whose record did not get into index.json fails with the
// reason and loses its package; after a failed write, index.json as it now stands tells which did,
// and when it cannot be read either, the journal keeps the packages for the next import to settle.
void write_batch(ImportRun& run) {
  if (!run.batch) return;
  Batch batch = std::move(*run.batch);
  run.batch.reset();
  if (batch.records.empty()) return;
  const auto started = Clock::now();
  auto written = write_records(run, batch.records);
  run.write_cost = Clock::now() - started;
  const bool known = written || catalogue::load_index(run.root, run.catalogue);
  for (PendingRecord& record : batch.records) {
    if (!record.sealed) continue;
    const std::string& id = record.sealed->asset.id;
    const bool recorded = written || (known && names_asset(run.catalogue.index, id));
    if (!record.refused && !recorded) record.refused = written.error();
    if (!record.refused) {
      run.journal.settled(id);
      continue;
    }
    FileOutcome& outcome = run.outcomes[record.file];
    outcome.kind = FileOutcome::Kind::failed;
    outcome.reason = *record.refused;
    if (known) discard_package(run, record.sealed->folder, id);
  }
  if (!known) run.journal.keep();
}

void write_batch_when_due(ImportRun& run) {
  if (run.batch && Clock::now() - run.batch->opened >= kSealingPerWrite * run.write_cost) write_batch(run);
}

// The media is in the catalogue, or in this batch; an asset of the phone's Archive that lacks the
// phone's marks gets them with the batch.
bool already_present(ImportRun& run, Batch& batch, const std::string& fingerprint, const PhoneMarks& marks,
                     std::size_t file) {
  const bool pending = std::any_of(batch.records.begin(), batch.records.end(), [&](const PendingRecord& record) {
    return record.sealed && same_media(record.sealed->asset, fingerprint);
  });
  if (pending) return true;
  const auto& assets = run.catalogue.index.assets;
  if (!holds_media(run.catalogue.index, fingerprint)) return false;
  const auto unmarked = std::find_if(assets.begin(), assets.end(), [&](const Asset& asset) {
    return same_media(asset, fingerprint) && !asset.source && asset.archive_id == run.target.archive_id;
  });
  if (unmarked != assets.end()) {
    batch.records.push_back(PendingRecord{file, std::nullopt, unmarked->id, marks, std::nullopt});
  }
  return true;
}

// Seals the media into a new package that the journal knows of before its folder exists; its record,
// with the phone's marks, waits in the batch.
tl::expected<void, std::string> seal_into_batch(ImportRun& run, Batch& batch, const fs::path& media,
                                                const PhoneMarks& marks, std::size_t file) {
  const vault::SealTarget& target = *batch.target;
  const std::string id = platform::new_uuid_v4();
  auto folder = package_folder_of(run.root, run.catalogue.index, id, target.archive.id);
  if (!folder) return tl::make_unexpected(folder.error());
  if (auto noted = run.journal.planned(id, target.archive.id); !noted) return tl::make_unexpected(noted.error());
  const vault::SealServices seal{run.services.store, run.services.posters, {}};
  auto sealed = vault::seal_package(seal, run.root, media, id, target, vault::PageMeasures{}, std::nullopt);
  if (!sealed) {
    discard_package(run, *folder, id);
    return tl::make_unexpected(sealed.error());
  }
  apply_marks(sealed->asset, marks);
  if (auto noted = run.journal.sealed(sealed->asset); !noted) {
    discard_package(run, *folder, id);
    return tl::make_unexpected(noted.error());
  }
  batch.records.push_back(PendingRecord{file, std::move(*sealed), {}, {}, std::nullopt});
  return {};
}

// Both count as success: import_file adds either to the finished files, and they differ in the
// result list that gets the fingerprint.
enum class Stored { imported, already_present };

// Steps 9 to 18 for an opened file; the failure sentence otherwise.
tl::expected<Stored, std::string> store_file(ImportRun& run, std::size_t file, platform::FileHandle opened,
                                             const std::string& listed_fingerprint) {
  auto fingerprint = normalized_fingerprint(listed_fingerprint);
  if (!fingerprint) return tl::make_unexpected(std::string(kFingerprintNotDigest));
  run.outcomes[file].fingerprint = *fingerprint;
  auto work = PhoneWorkFolder::create();
  if (!work) return tl::make_unexpected(work.error());
  const platform::Beneath extracted = work->place() / kExtractedMediaName;
  auto package = vault::extract_media_to(std::move(opened), run.unlock_key, extracted, run.keys);
  if (!package) return tl::make_unexpected(package.error());
  if (package->media_sha256 != *fingerprint) return tl::make_unexpected(std::string(kFingerprintMismatch));
  const PhoneMarks marks = phone_marks(*package);
  auto batch = open_batch(run);
  if (!batch) return tl::make_unexpected(batch.error());
  if (already_present(run, **batch, *fingerprint, marks, file)) return Stored::already_present;
  if (!(*batch)->target) return tl::make_unexpected((*batch)->target.error());

  const platform::Beneath media = work->place() / media_display_name(*package);
  if (media.name != extracted.name) {
    if (auto renamed = platform::rename_beneath(extracted, media); !renamed) return tl::make_unexpected(renamed.error());
  }
  auto sealed = seal_into_batch(run, **batch, media.full(), marks, file);
  if (!sealed) return tl::make_unexpected(sealed.error());
  return Stored::imported;
}

// Steps 2 to 8: the listed file opened as a plain file directly in the transfer folder.
tl::expected<platform::FileHandle, std::string> open_listed_file(ImportRun& run, const std::string& name,
                                                                 FileOutcome& outcome) {
  if (!is_plain_proof_name(name)) return tl::make_unexpected(named(kNotPlainProofNameFormat, name));
  const fs::path path = run.transfer.folder / name;
  // A link fails the open with ELOOP; a FIFO opens at once, and anything but a regular file is
  // refused before a byte is read.
  auto opened = platform::open_entry(path);
  if (!opened) return tl::make_unexpected(named(opened.error() == ELOOP ? kLinkNotImportedFormat : kMissingFromTransferFormat, name));
  if (opened->status.type != platform::EntryType::regular_file) return tl::make_unexpected(named(kMissingFromTransferFormat, name));
  auto resolved = canonical_or_none(path);
  if (!resolved || !resolved->has_parent_path() || resolved->parent_path() != run.transfer.folder) {
    return tl::make_unexpected(named(kNotPlainProofNameFormat, name));
  }
  outcome.canonical = *resolved;
  run.transfer_paths.push_back(catalogue::path_text(*resolved));
  return std::move(opened->file);
}

void import_file(ImportRun& run, std::size_t file, std::uint64_t total) {
  const ManifestFile& entry = run.transfer.manifest.files[file];
  emit_phone_import_progress(run.services.events, {entry.name, file + 1, total, "checking"});
  FileOutcome& outcome = run.outcomes[file];
  auto opened = open_listed_file(run, entry.name, outcome);
  if (!opened) {
    outcome.reason = opened.error();
    return;
  }
  auto stored = store_file(run, file, std::move(*opened), entry.fingerprint);
  if (!stored) {
    outcome.reason = stored.error();
    return;
  }
  if (*stored == Stored::already_present) {
    outcome.kind = FileOutcome::Kind::already_present;
    return;
  }
  outcome.kind = FileOutcome::Kind::imported;
  emit_phone_import_progress(run.services.events, {entry.name, file + 1, total, "storing"});
}

// What a killed import left: each package its journal names that index.json does not is adopted when
// it proves to be the whole package of its record and its media is not in the catalogue yet, and
// removed otherwise. False, leaving the journal for a later import, when the catalogue cannot be
// loaded or written or a package's folder cannot be found. The caller holds the package-move lock
// shared.
bool settle_journal(ImportRun& run, const std::vector<JournalEntry>& entries) {
  if (entries.empty()) return true;
  if (!catalogue::load_index(run.root, run.catalogue)) return false;
  std::vector<vault::SealedPackage> proved;
  std::vector<vault::SealedPackage> unproved;
  bool all_found = true;
  for (const JournalEntry& entry : entries) {
    if (names_asset(run.catalogue.index, entry.id)) continue;
    auto folder = package_folder_of(run.root, run.catalogue.index, entry.id, entry.archive_id);
    if (!folder) {
      // Its Archive's drive is away: the journal stays until a later import finds the folder.
      all_found = false;
      continue;
    }
    if (entry.record && entry.record->archive_id == entry.archive_id &&
        vault::proves_sealed_package(run.services.store, *folder, *entry.record)) {
      proved.push_back(vault::SealedPackage{*entry.record, *folder});
    } else {
      unproved.push_back(vault::SealedPackage{Asset{}, *folder});
      unproved.back().asset.id = entry.id;
    }
  }
  {
    lend_to_store(run.root, run.catalogue);
    auto lock = catalogue::CatalogueLock::take(run.root);
    if (!lock) return false;
    auto loaded = catalogue::take_index(run.root);
    if (!loaded) return false;
    bool adopted = false;
    for (vault::SealedPackage& package : proved) {
      if (names_asset(loaded->index, package.asset.id)) continue;
      if (!holds_media(loaded->index, package.asset.sha256) && vault::add_sealed_record(run.root, loaded->index, package)) {
        adopted = true;
      } else {
        unproved.push_back(std::move(package));
      }
    }
    if (adopted && !catalogue::write_index(run.root, *loaded)) return false;
    run.catalogue = std::move(*loaded);
  }
  for (const vault::SealedPackage& package : unproved) {
    if (!names_asset(run.catalogue.index, package.asset.id)) (void)platform::remove_tree(package.folder);
  }
  return all_found;
}

// The finished import, when every path can still be made canonical (files that cannot are left out).
std::optional<FinishedImport> finished_import(const ImportRun& run) {
  auto folder = canonical_or_none(run.transfer.folder);
  auto manifest = canonical_or_none(run.transfer.transfer_file);
  if (!folder || !manifest) return std::nullopt;
  FinishedImport finished{*folder, {*manifest}};
  for (const FileOutcome& outcome : run.outcomes) {
    if (outcome.kind == FileOutcome::Kind::failed || !outcome.canonical) continue;
    if (auto canonical = canonical_or_none(*outcome.canonical)) finished.files.push_back(*canonical);
  }
  return finished;
}

PhoneImportResult import_result(ImportRun& run) {
  PhoneImportResult result;
  result.transfer_paths = std::move(run.transfer_paths);
  for (std::size_t file = 0; file < run.outcomes.size(); ++file) {
    FileOutcome& outcome = run.outcomes[file];
    switch (outcome.kind) {
      case FileOutcome::Kind::imported: result.imported.push_back(outcome.fingerprint); break;
      case FileOutcome::Kind::already_present: result.already_present.push_back(outcome.fingerprint); break;
      case FileOutcome::Kind::failed:
        result.failed.push_back(FailedTransferFile{run.transfer.manifest.files[file].name, std::move(outcome.reason)});
        break;
    }
  }
  return result;
}

// Reads the process id out of a work folder's name: "kvw-phone-4211-ab" gives 4211, while
// "kvw-phone-4211" has no '-' after the number and gives nothing.
std::optional<pid_t> owner_pid(std::string_view name) {
  if (!name.starts_with(kPhoneTemporaryPrefix)) return std::nullopt;
  name.remove_prefix(std::string_view(kPhoneTemporaryPrefix).size());
  pid_t pid = 0;
  const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The end is compared with the end of the name before *end is read, as there may be no character
  // there. Zero and negative numbers are refused because kill takes them to mean process groups:
  // "kvw-phone--5-x" parses as -5 and stops here. A number too large for pid_t sets `failure`.
  if (failure != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-' || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

nlohmann::ordered_json phone_import_result_json(const PhoneImportResult& result) {
  // Starts as an explicit array, so that an import without failures gives [] and not null.
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& file : result.failed) failed.push_back({{"name", file.name}, {"reason", file.reason}});
  nlohmann::ordered_json value;
  value["imported"] = result.imported;
  value["alreadyPresent"] = result.already_present;
  value["failed"] = std::move(failed);
  value["transferPaths"] = result.transfer_paths;
  return value;
}

void emit_phone_import_progress(const platform::Events& events, const PhoneImportProgress& progress) {
  platform::EventPayload payload;
  payload["filename"] = progress.filename;
  payload["done"] = progress.done;
  payload["total"] = progress.total;
  payload["step"] = progress.step;
  platform::emit_event(events, kPhoneImportEvent, payload);
}

tl::expected<Asset, std::string> annotate_phone_asset(const catalogue::Root& root, std::string_view asset_id,
                                                      std::string_view title, std::string_view description,
                                                      const std::optional<std::string>& claim) {
  if (!catalogue::is_valid_id(asset_id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return tl::make_unexpected(index.error());
  const auto asset = std::find_if(index->assets.begin(), index->assets.end(), [&](const Asset& a) { return a.id == asset_id; });
  if (asset == index->assets.end()) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  apply_marks(*asset, title, description, claim);
  if (auto written = catalogue::write_index(root, *index); !written) return tl::make_unexpected(written.error());
  return *asset;
}

std::size_t remove_stale_phone_folders(const fs::path& temporary) {
  auto names = platform::list_folder(platform::Beneath{temporary, {}});
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    const auto pid = owner_pid(name);
    // Folders of this very process are left alone, since another import may be running in it.
    if (!pid || *pid == ::getpid()) continue;
    // EPERM: the process lives under another user; only a process that is gone leaves a leftover.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    // The name alone proves nothing about ownership, so a link, a plain file or another user's
    // folder is passed over.
    auto status = platform::path_status(temporary / name, platform::AtLink::refuse);
    if (!status || status->type != platform::EntryType::folder || status->owner != ::getuid()) continue;
    // Only while nothing holds it: never a folder an import is still working in.
    platform::with_folder_unheld(platform::Beneath{temporary, name}, [&](const platform::FileHandle&) {
      // Counted when the removal succeeded; a folder that could not be removed does not stop the
      // others.
      if (platform::remove_tree(platform::Beneath{temporary, name})) ++removed;
    });
  }
  return removed;
}

tl::expected<PhoneImportResult, std::string> import_phone_transfer_task(const PhoneImportServices& services) {
  auto transfer = take_pending_transfer(services.transfers);
  if (!transfer) return tl::make_unexpected(std::string(kChooseTransferFirst));
  auto root = catalogue::archive_root(services.places);
  if (!root) return tl::make_unexpected(root.error());
  set_finished_import(services.transfers, std::nullopt);
  const std::size_t total = transfer->manifest.files.size();
  if (total > MAX_PHONE_TRANSFER_FILES) return tl::make_unexpected(too_many_transfer_files(total));
  // Taken before the catalogue is read, so that the first batch seals into the Archive as read here.
  auto move_lock = catalogue::take_package_move_lock_shared(*root);
  if (!move_lock) return tl::make_unexpected(move_lock.error());
  catalogue::LoadedIndex catalogue;
  const auto started = Clock::now();
  auto target = find_phone_target(*root, catalogue);
  if (!target) return tl::make_unexpected(target.error());
  // A killed import leaves decrypted media behind; nobody else would ever remove it.
  remove_stale_phone_folders(temporary_folder());
  auto journal = PhoneJournal::create(root->app_data);
  if (!journal) return tl::make_unexpected(journal.error());

  ImportRun run{services, *root, *transfer, *target, std::move(*journal),
                std::string(catalogue::trim_white_space(transfer->manifest.key))};
  // Until the first write is timed, a load of index.json stands in for it.
  run.write_cost = Clock::now() - started;
  run.catalogue = std::move(catalogue);
  run.outcomes.resize(total);
  run.transfer_paths.push_back(catalogue::path_text(transfer->transfer_file));
  // Packages that a killed import sealed but did not record, before anything is looked up.
  settle_abandoned_journals(root->app_data,
                            [&](const std::vector<JournalEntry>& entries) { return settle_journal(run, entries); });
  // A failure here is met again, and reported, by the first file that needs the batch.
  (void)begin_batch(run, std::move(*move_lock), true);
  for (std::size_t file = 0; file < total; ++file) {
    import_file(run, file, total);
    write_batch_when_due(run);
  }
  write_batch(run);
  emit_phone_import_progress(services.events, {"", total, total, "done"});
  PhoneImportResult result = import_result(run);
  if (result.failed.empty()) set_finished_import(services.transfers, finished_import(run));
  catalogue::keep_index(*root, std::move(run.catalogue));
  return result;
}

tl::expected<std::uint64_t, std::string> remove_transfer_files_task(TransferState& transfers) {
  // Taken and not just read, so a second call reports kNoFinishedImport, and files skipped this
  // time are not tried again.
  auto finished = take_finished_import(transfers);
  if (!finished) return tl::make_unexpected(std::string(kNoFinishedImport));
  // Includes the manifest: a transfer of three different proofs gives 4 at most.
  std::uint64_t deleted = 0;
  for (const fs::path& path : finished->files) {
    // Looked at again because the folder may have changed since the import; what has become a
    // folder or a link is skipped, not treated as an error.
    auto status = platform::path_status(path, platform::AtLink::refuse);
    if (!status || status->type == platform::EntryType::folder || status->link) continue;
    if (!path.has_parent_path()) continue;
    // Resolved anew, so a path whose parent now leads elsewhere through a link no longer equals
    // the recorded folder and is left alone.
    const auto parent = canonical_or_none(path.parent_path());
    if (!parent || *parent != finished->folder) continue;
    if (platform::remove_file(platform::Beneath{path.parent_path(), path.filename()})) ++deleted;
  }
  return deleted;
}

}  // namespace kv::backup
