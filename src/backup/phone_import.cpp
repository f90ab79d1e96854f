/*
 * Imports a phone transfer one listed file at a time and can later delete the files it came from.
 * import_phone_transfer_task takes the pending transfer, settles the target Archive and hands one
 * ImportRun to import_file, which gets an open handle from open_listed_file and passes it to
 * store_file for decryption, digest check, duplicate search, sealing and marking. A file's failure
 * is recorded in the run and the loop goes on. When nothing failed, the paths are left in the
 * TransferState as a finished import, which remove_transfer_files_task consumes, so the import has
 * to come first.
 */
#include "backup/phone_import.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "backup/phone_manifest.h"
#include "catalogue/libraries.h"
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

// Where the phone's files go, found or made once per import.
struct PhoneTarget {
  std::string archive_id;
};

// Home has to exist and is not created here, while the collection and the Archive are made when
// they are missing.
tl::expected<PhoneTarget, std::string> find_phone_target(const catalogue::Root& root) {
  auto index = catalogue::load_index(root);
  if (!index) return tl::make_unexpected(index.error());
  const auto home = std::find_if(index->libraries.begin(), index->libraries.end(),
                                 [](const catalogue::Library& library) { return library.name == kHomeLibraryName; });
  if (home == index->libraries.end()) return tl::make_unexpected(std::string(kHomeNotInLibrary));
  // The name alone is not enough: a collection of the same name in another library must not
  // receive the phone's files.
  const auto general = std::find_if(index->collections.begin(), index->collections.end(), [&](const catalogue::Collection& c) {
    return c.library_id == home->id && c.name == kPhoneCollectionName;
  });
  std::string collection_id;
  if (general != index->collections.end()) {
    collection_id = general->id;
  } else {
    auto made = catalogue::get_or_create_collection(root, kPhoneCollectionName, home->id);
    if (!made) return tl::make_unexpected(made.error());
    collection_id = made->id;
  }
  auto archive = catalogue::get_or_create_archive(root, kPhoneArchiveName, collection_id);
  if (!archive) return tl::make_unexpected(archive.error());
  return PhoneTarget{archive->id};
}

// One import's lists and what every file needs.
struct ImportRun {
  // The four references point at objects owned by import_phone_transfer_task or its caller, so a
  // run must not outlive that call.
  const PhoneImportServices& services;
  const catalogue::Root& root;
  const PendingTransfer& transfer;
  const PhoneTarget& target;
  std::string unlock_key;
  PhoneImportResult result;
  // Canonical paths of the files that were imported or already present; they become the list the
  // clean-up may delete.
  std::vector<fs::path> finished;
  // A transfer may list one proof many times; its key is derived once.
  kvxproof::DerivedKeys keys;
};

// Records the file and lets the import continue. `name` is the name as listed, even when it was
// refused as a file name.
void fail(ImportRun& run, const std::string& name, std::string reason) {
  run.result.failed.push_back(FailedTransferFile{name, std::move(reason)});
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

tl::expected<Asset, std::string> annotate(const catalogue::Root& root, const std::string& id, const PhoneMarks& marks) {
  return annotate_phone_asset(root, id, marks.title, marks.description, marks.claim);
}

// Steps 2 to 8: the listed file opened as a plain file directly in the transfer folder.
tl::expected<platform::FileHandle, std::string> open_listed_file(ImportRun& run, const std::string& name,
                                                                 fs::path& canonical) {
  // Checked before the join, because joining an absolute name such as "/tmp/a.kvxproof" would
  // replace the transfer folder altogether.
  if (!is_plain_proof_name(name)) return tl::make_unexpected(named(kNotPlainProofNameFormat, name));
  const fs::path path = run.transfer.folder / name;
  // A link fails the open with ELOOP; a FIFO opens at once, and anything but a regular file is
  // refused before a byte is read.
  auto opened = platform::open_entry(path);
  // A link gets its own sentence; any other failure to open, a permission error included, is
  // reported as missing.
  if (!opened) return tl::make_unexpected(named(opened.error() == ELOOP ? kLinkNotImportedFormat : kMissingFromTransferFormat, name));
  if (opened->status.type != platform::EntryType::regular_file) return tl::make_unexpected(named(kMissingFromTransferFormat, name));
  auto resolved = canonical_or_none(path);
  // The comparison is exact, so transfer.folder must itself be canonical or every file would be
  // refused.
  if (!resolved || !resolved->has_parent_path() || resolved->parent_path() != run.transfer.folder) {
    return tl::make_unexpected(named(kNotPlainProofNameFormat, name));
  }
  canonical = *resolved;
  // Added before the package is decrypted, so a file that fails in a later step is still listed
  // among the transfer's paths.
  run.result.transfer_paths.push_back(catalogue::path_text(canonical));
  return std::move(opened->file);
}

// An asset of the catalogue with this media; one in the phone's Archive that lacks the phone's marks
// (an import killed or failed between the seal and the marks) gets them now.
tl::expected<bool, std::string> already_present(ImportRun& run, const std::string& fingerprint, const PhoneMarks& marks) {
  // Loaded afresh for each file, so a proof listed twice is found the second time among the assets
  // that the first one added.
  auto index = catalogue::load_index(run.root);
  if (!index) return tl::make_unexpected(index.error());
  const auto found = std::find_if(index->assets.begin(), index->assets.end(),
                                  [&](const Asset& asset) { return same_media(asset, fingerprint); });
  if (found == index->assets.end()) return false;
  // A second search, because the first match may be a copy of the same media in another Archive.
  // An asset without a source is one that annotate_phone_asset has not marked yet.
  const auto unmarked = std::find_if(index->assets.begin(), index->assets.end(), [&](const Asset& asset) {
    return same_media(asset, fingerprint) && !asset.source && asset.archive_id == run.target.archive_id;
  });
  if (unmarked != index->assets.end()) (void)annotate(run.root, unmarked->id, marks);
  return true;
}

// Both count as success: import_file adds either to the finished files, and they differ in the
// result list that gets the fingerprint.
enum class Stored { imported, already_present };

// Steps 9 to 18 for an opened file; the failure sentence otherwise.
tl::expected<Stored, std::string> store_file(ImportRun& run, const std::string& name, platform::FileHandle file,
                                             std::string& fingerprint) {
  auto normalized = normalized_fingerprint(fingerprint);
  if (!normalized) return tl::make_unexpected(std::string(kFingerprintNotDigest));
  // Handed back through the reference, so that import_file reports the normalised form and not the
  // listed spelling.
  fingerprint = *normalized;
  // Made after the fingerprint's form is checked, so a malformed entry costs no decryption. From
  // here every return destroys `work` and with it the decrypted media.
  auto work = PhoneWorkFolder::create();
  if (!work) return tl::make_unexpected(work.error());
  const platform::Beneath extracted = work->place() / kExtractedMediaName;
  auto package = vault::extract_media_to(std::move(file), run.unlock_key, extracted, run.keys);
  if (!package) return tl::make_unexpected(package.error());
  // Compared before the catalogue is searched or changed, so media that differs from the listed
  // digest is neither taken for a present asset nor sealed.
  if (package->media_sha256 != fingerprint) return tl::make_unexpected(std::string(kFingerprintMismatch));
  const PhoneMarks marks = phone_marks(*package);
  // Comes after decryption because the search may have to add the marks, and those are known just
  // from the opened package.
  auto present = already_present(run, fingerprint, marks);
  if (!present) return tl::make_unexpected(present.error());
  if (*present) return Stored::already_present;

  const platform::Beneath media = work->place() / media_display_name(*package);
  // A package without a usable name keeps kExtractedMediaName, and then there is nothing to
  // rename.
  if (media.name != extracted.name) {
    if (auto renamed = platform::rename_beneath(extracted, media); !renamed) return tl::make_unexpected(renamed.error());
  }
  const vault::SealServices seal{run.services.store, run.services.posters, {}};
  auto asset = vault::seal_into_archive(seal, run.root, media.full(), run.target.archive_id, vault::PageMeasures{}, std::nullopt);
  if (!asset) return tl::make_unexpected(asset.error());
  // A sealed file whose marks are lost must not count as done: the clean-up would then delete the
  // only copy of its title, description and claim. A rerun finds it present and adds the marks.
  if (auto annotated = annotate(run.root, asset->id, marks); !annotated) {
    return tl::make_unexpected(named(kMarksNotSavedFormat, name) + annotated.error());
  }
  return Stored::imported;
}

// `done` counts this file too, so the first of three is announced as 1 of 3. A file ends in
// exactly one list: imported, already_present or failed.
void import_file(ImportRun& run, const ManifestFile& entry, std::uint64_t done, std::uint64_t total) {
  emit_phone_import_progress(run.services.events, {entry.name, done, total, "checking"});
  fs::path canonical;
  auto file = open_listed_file(run, entry.name, canonical);
  if (!file) return fail(run, entry.name, file.error());
  // A copy, since store_file rewrites it and the manifest entry is const.
  std::string fingerprint = entry.fingerprint;
  auto stored = store_file(run, entry.name, std::move(*file), fingerprint);
  if (!stored) return fail(run, entry.name, stored.error());
  // Reached for both kinds of success and for no failure, so a failed file never enters the
  // clean-up's list.
  run.finished.push_back(canonical);
  if (*stored == Stored::already_present) {
    run.result.already_present.push_back(fingerprint);
    return;
  }
  emit_phone_import_progress(run.services.events, {entry.name, done, total, "storing"});
  run.result.imported.push_back(fingerprint);
}

// The finished import, when every path can still be made canonical (files that cannot are left out).
std::optional<FinishedImport> finished_import(const ImportRun& run) {
  // The folder is made canonical because the clean-up compares it exactly with the canonical
  // parent of a file.
  auto folder = canonical_or_none(run.transfer.folder);
  auto manifest = canonical_or_none(run.transfer.transfer_file);
  if (!folder || !manifest) return std::nullopt;
  // The manifest goes in as the first file, so the clean-up deletes it along with the proofs.
  FinishedImport finished{*folder, {*manifest}};
  for (const fs::path& path : run.finished) {
    if (auto canonical = canonical_or_none(path)) finished.files.push_back(*canonical);
  }
  return finished;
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
  // An invalid id and an unknown one get the same sentence; the invalid one is refused before the
  // lock is taken.
  if (!catalogue::is_valid_id(asset_id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  // Taken before the index is read and kept until return, so that another holder of the lock
  // cannot change the index between this read and the write, which would undo its change.
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return tl::make_unexpected(index.error());
  const auto asset = std::find_if(index->assets.begin(), index->assets.end(), [&](const Asset& a) { return a.id == asset_id; });
  if (asset == index->assets.end()) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  // Also what already_present looks at to tell a marked asset from an unmarked one. Source, title,
  // description and claim go out in one write, so the source is not saved ahead of the rest.
  asset->source = kPhoneSource;
  asset->title = catalogue::limit_text(title, kPhoneTitleLimit);
  asset->description = catalogue::limit_text(description, kPhoneDescriptionLimit);
  // Cleared first, so a missing claim or one that does not parse leaves none, even if the asset
  // had one before.
  asset->phone_anchor_claim.reset();
  if (claim) {
    if (auto hash = vault::parse_polygon_tx_hash(*claim)) asset->phone_anchor_claim = *hash;
  }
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
  // Taken at once, so if a later step stops the import the transfer has to be chosen again.
  auto transfer = take_pending_transfer(services.transfers);
  if (!transfer) return tl::make_unexpected(std::string(kChooseTransferFirst));
  auto root = catalogue::archive_root(services.places);
  if (!root) return tl::make_unexpected(root.error());
  // Dropped before any work, so that after an import with failures the clean-up cannot act on the
  // files of an earlier one.
  set_finished_import(services.transfers, std::nullopt);
  const std::size_t total = transfer->manifest.files.size();
  // Refused before find_phone_target, which may add a collection and an Archive to the catalogue.
  if (total > MAX_PHONE_TRANSFER_FILES) return tl::make_unexpected(too_many_transfer_files(total));
  auto target = find_phone_target(*root);
  if (!target) return tl::make_unexpected(target.error());
  // A killed import leaves decrypted media behind; nobody else would ever remove it.
  remove_stale_phone_folders(temporary_folder());

  // The three empty braces are, in order, the result, the finished paths and the derived keys.
  ImportRun run{services, *root, *transfer, *target, std::string(catalogue::trim_white_space(transfer->manifest.key)), {}, {}, {}};
  run.result.transfer_paths.push_back(catalogue::path_text(transfer->transfer_file));
  std::uint64_t done = 0;
  for (const ManifestFile& entry : transfer->manifest.files) import_file(run, entry, ++done, total);
  // Sent even when files failed: "done" means the loop has ended, and the failures are in the
  // result.
  emit_phone_import_progress(services.events, {"", total, total, "done"});
  // One failed file is enough to leave no finished import, so the clean-up then deletes nothing,
  // not even the proofs that were stored.
  if (run.result.failed.empty()) set_finished_import(services.transfers, finished_import(run));
  // A member of a local is not moved implicitly on return, so without std::move the lists would be
  // copied.
  return std::move(run.result);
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
