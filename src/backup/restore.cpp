#include "backup/restore.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "catalogue/libraries.h"
#include "catalogue/package_move_lock.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "kvxproof/bounded_json.h"
#include "media/media_kind.h"
#include "platform/files.h"
#include "platform/folder_identity.h"
#include "platform/ordered_work.h"
#include "platform/os_error.h"
#include "platform/volumes.h"
#include "vault/envelope.h"
#include "vault/inner_package.h"
#include "vault/original.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using catalogue::ArchiveIndex;
using catalogue::Asset;
using kvxproof::Bytes;
using kvxproof::ByteView;
using kvxproof::Json;
using platform::Beneath;

constexpr std::size_t kMaxJsonDepth = 256;

// The view shares the bytes it is given, so they must outlive it.
std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// A failure to read the entry keeps its own message; only a failure to parse is replaced by the
// caller's sentence.
tl::expected<Json, std::string> package_json(ByteView inner, const std::string& entry, const std::string& unparsable) {
  auto bytes = vault::read_package_entry(inner, entry);
  if (!bytes) return tl::make_unexpected(bytes.error());
  auto value = kvxproof::parse_bounded_json(as_text(*bytes), kMaxJsonDepth);
  if (!value) return tl::make_unexpected(unparsable);
  return std::move(*value);
}

// Matches without regard to ASCII case. "sealStatus" has to match whole, the other words may stand
// anywhere: "anchorReference" and "blockchainTxId" match, "sealStatusNote" does not.
bool is_anchor_key(const std::string& key) {
  const std::string lower = catalogue::ascii_lower(key);
  return lower == "sealstatus" || lower.find("anchor") != std::string::npos || lower.find("chain_tx") != std::string::npos ||
         lower.find("chaintx") != std::string::npos || lower.find("txhash") != std::string::npos;
}

void drop_anchor_keys(Json& value) {
  if (!value.is_object()) return;
  // erase returns the iterator after the removed member, so the loop must not advance again in
  // that case.
  for (auto it = value.begin(); it != value.end();) {
    it = is_anchor_key(it.key()) ? value.erase(it) : std::next(it);
  }
}

// The rebuilt certificate or receipt, or the entry's "no valid" sentence when it is no object.
tl::expected<void, std::string> mark_sealed_local(Json& value, const std::string& entry) {
  // An entry holding a bare null is rebuilt from an empty object, while an array, a string or a
  // number is refused.
  if (value.is_null()) value = Json::object();
  if (!value.is_object()) return tl::make_unexpected(backup_sentence(kBackupPackageInvalidEntryFormat, entry));
  // Both names are ones that is_anchor_key matches, so this has to run after drop_anchor_keys,
  // which would otherwise remove them again.
  value["sealStatus"] = vault::kSealedLocal;
  value["anchorReference"] = nullptr;
  return {};
}

// A scan reads sourcePath; only a path inside an originals folder this computer already chose may
// stay, however either is reached (a path not there yet counts by the part that is).
void keep_source_only_in_originals(Asset& asset, const ArchiveIndex& live) {
  if (!asset.source_path) {
    // The volume describes the path, so the two are cleared together here and below.
    asset.source_volume.reset();
    return;
  }
  const fs::path source = fs::path(*asset.source_path);
  // A relative path would depend on the working directory, so it is dropped without looking at the
  // folders.
  const bool inside = source.is_absolute() &&
                      std::any_of(live.archives.begin(), live.archives.end(), [&](const catalogue::Archive& archive) {
                        if (!archive.originals_folder || archive.originals_folder->empty()) return false;
                        const fs::path folder(*archive.originals_folder);
                        // A folder that is not there at the moment, for instance on an unplugged
                        // drive, admits nothing, and a source path inside it is dropped.
                        return platform::is_existing_directory(folder) && platform::is_same_or_inside(source, folder);
                      });
  if (!inside) {
    asset.source_path.reset();
    asset.source_volume.reset();
  }
}

tl::expected<Beneath, std::string> restored_package_folder(const catalogue::Root& root, const ArchiveIndex& live,
                                                           Asset& asset, const AssetSource& source) {
  // The target's ids replace those from the backup before the folder is chosen, because
  // package_dir is given the asset as changed here.
  if (source.target) {
    asset.archive_id = source.target->id;
    asset.collection_id = source.target->collection_id;
  }
  if (source.default_folder_only) return catalogue::default_package_dir(root, asset.id);
  // Only Archives that were live before this restore have a storage path to honour; merged ones
  // lose theirs, so their packages belong in root/assets like unknown ones.
  return catalogue::package_dir(root, live.archives, asset);
}



// Writes the package key and envelope into a fresh package folder. A folder of the same id that no
// live asset names is what a killed restore left; it is replaced whole.
tl::expected<void, std::string> write_package_folder(const Beneath& folder, ByteView inner) {
  // The caller must have ruled out that a live asset uses this id, since whatever the folder holds
  // is deleted.
  if (platform::exists(folder)) {
    if (auto removed = platform::remove_tree(folder); !removed) return removed;
  }
  auto opened = platform::open_folder(folder, true);
  if (!opened) return tl::make_unexpected(opened.error());
  // The new folder's name must be on disk before index.json names the asset.
  if (auto parent = platform::open_folder(folder.parent()); parent) (void)platform::flush(*parent);
  // The inner package is sealed under a key made here, so the restored envelope does not depend on
  // any key from the backup. The key is written first: stopping between the two writes leaves a
  // key without an envelope, not an envelope that nothing can open.
  auto key = vault::new_package_key();
  if (!key) return tl::make_unexpected(key.error());
  if (auto written = vault::write_package_key(folder, *key); !written) return written;
  auto envelope = vault::seal_package_envelope(*key, inner);
  if (!envelope) return tl::make_unexpected(envelope.error());
  return vault::write_package_envelope(folder, *envelope);
}

// Builds a path as the backup's listing spells it, with forward slashes on every platform: the id
// "x1" and the name "original.unlock" give the assets folder name followed by
// "/x1/original.unlock".
std::string asset_entry(const std::string& id, std::string_view name) {
  return std::string(catalogue::kAssetsFolderName) + "/" + id + "/" + std::string(name);
}

// Per-asset step 11's unlock key: read, decoded, trimmed and wrapped; any failure leaves no key.
void wrap_unlock_key(const platform::CredentialStore& store, const BackupFolder& backup, const std::string& listed,
                     const Beneath& folder) {
  // Failures are not reported, because restore_original checks the original right afterwards and
  // falls back to the plain copy if it cannot be verified.
  auto text = read_listed_entry(backup, listed, kUnlockKeyLimit);
  if (!text || !catalogue::is_valid_utf8(*text)) return;
  (void)vault::seal_original_key(store, folder, catalogue::trim_white_space(*text));
}

// Streams the backup's plain copy into media/<name> of the package folder while hashing it; the
// copy is kept only when it has the sealed digest. Reading failures count as no copy; writing ones
// end the restore.
tl::expected<void, std::string> restore_plain_copy(const platform::CredentialStore& store, const BackupFolder& backup,
                                                   const Asset& asset, const Beneath& folder) {
  const std::string media_folder = asset_entry(asset.id, catalogue::kLegacyMediaFolder);
  auto input = open_listed_entry(backup, media_folder + "/" + asset.filename);
  if (!input) return {};
  const std::uint64_t limit = media::media_byte_limit(media::media_kind_from_name(asset.filename));
  auto output = platform::AtomicFile::create(folder / catalogue::kLegacyMediaFolder / vault::single_file_name(asset.filename));
  if (!output) return tl::make_unexpected(output.error());
  kvxproof::Sha256 hasher;
  std::vector<std::uint8_t> buffer(kBackupPieceBytes);
  std::uint64_t total = 0;
  for (;;) {
    const std::int64_t got = platform::read_at(*input, total, buffer.data(), buffer.size());
    if (got < 0) return {};
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > limit) return {};
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
    if (!platform::write_all(output->fd(), platform::Bytes(buffer.data(), static_cast<std::size_t>(got)))) {
      return tl::make_unexpected(platform::last_os_error_text());
    }
  }
  if (hasher.finish_hex() != asset.sha256) return {};
  if (auto committed = output->commit(); !committed) return committed;
  std::lock_guard seal_lock(vault::SEAL_LOCK);
  (void)vault::migrate_plain_original(store, folder, asset);
  return {};
}

// Copies the backup's sealed original of `asset`, with its unlock key when listed, into `folder`:
// whether there was one to copy.
tl::expected<bool, std::string> copy_sealed_original(const platform::CredentialStore& store, const BackupFolder& backup,
                                                     const ListedPaths& listed, const Asset& asset, const Beneath& folder) {
  const std::string original = asset_entry(asset.id, catalogue::kOriginalPackageFile);
  if (!listed.contains(original) || !open_listed_entry(backup, original)) return false;
  if (auto copied = copy_backup_file(backup, original, folder / catalogue::kOriginalPackageFile); !copied) {
    return tl::make_unexpected(copied.error());
  }
  const std::string unlock = asset_entry(asset.id, "original.unlock");
  if (listed.contains(unlock)) wrap_unlock_key(store, backup, unlock, folder);
  return true;
}

// Per-asset steps 11 and 12 for an Archive backup folder, for several package folders at once: the
// sealed originals are copied, then proved together (their keys are derived side by side), and each
// one missing or failing its proof gives way to the backup's plain copy.
std::vector<tl::expected<void, std::string>> restore_originals(const platform::CredentialStore& store,
                                                               const BackupFolder& backup, const ListedPaths& listed,
                                                               std::span<const WrittenPackage> written) {
  std::vector<tl::expected<bool, std::string>> copied;
  std::vector<vault::MovedOriginal> proving;
  std::vector<std::size_t> proving_places;
  for (std::size_t i = 0; i < written.size(); ++i) {
    copied.push_back(copy_sealed_original(store, backup, listed, *written[i].asset, written[i].folder));
    if (copied.back() && *copied.back()) {
      proving.push_back({written[i].folder, written[i].asset->sha256});
      proving_places.push_back(i);
    }
  }
  std::vector<bool> proved(written.size(), false);
  const auto verified = vault::verify_moved_originals(store, proving);
  for (std::size_t k = 0; k < proving.size(); ++k) {
    proved[proving_places[k]] = verified[k].has_value();
    if (verified[k]) continue;
    // A swapped original (or one whose key did not come along) must not pass for the sealed one.
    platform::remove_quietly((proving[k].folder / catalogue::kOriginalPackageFile).full());
    platform::remove_quietly((proving[k].folder / catalogue::kOriginalKeyFile).full());
  }
  std::vector<tl::expected<void, std::string>> results;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (!copied[i]) {
      results.emplace_back(tl::make_unexpected(copied[i].error()));
    } else if (proved[i]) {
      results.emplace_back();
    } else {
      results.push_back(restore_plain_copy(store, backup, *written[i].asset, written[i].folder));
    }
  }
  return results;
}

// The per-asset steps up to the written package folder, which goes to `place(final folder)`:
// nothing when the asset is skipped, an error that ends the restore.
struct PreparedAsset {
  // The asset as rewritten for this computer. For restore_asset the two folders below are the
  // same; for an Archive backup the first lies in staging until the rename.
  Asset asset;
  Beneath folder;        // as written
  Beneath final_folder;  // where the catalogue finds it
};

template <typename Place>
tl::expected<std::optional<PreparedAsset>, std::string> write_restored_package(
    const catalogue::Root& root, const ArchiveIndex& live, const std::unordered_set<std::string>& taken_ids, Asset asset,
    const AssetSource& source, Place place) {
  if (!catalogue::is_valid_id(asset.id) || (source.passed_over && source.passed_over(asset.id))) return std::nullopt;
  if (taken_ids.contains(asset.id)) return std::nullopt;
  auto inner = source.package(asset.id);
  if (!inner) return tl::make_unexpected(inner.error());
  if (!*inner) return std::nullopt;
  if (!prepare_restored_asset(asset, **inner, source.label)) return std::nullopt;
  auto rebuilt = reset_package_anchor(**inner);
  if (!rebuilt) return std::nullopt;
  keep_source_only_in_originals(asset, live);

  auto final_folder = restored_package_folder(root, live, asset, source);
  if (!final_folder) return tl::make_unexpected(final_folder.error());
  auto folder = place(*final_folder);
  if (!folder) return tl::make_unexpected(folder.error());
  if (auto written = write_package_folder(*folder, *rebuilt); !written) return tl::make_unexpected(written.error());
  return PreparedAsset{std::move(asset), *folder, *final_folder};
}

using Written = tl::expected<std::optional<PreparedAsset>, std::string>;

// Brings the originals of the package folders written in `group` into them, all in one call of the
// source; an item whose original fails becomes that failure.
void bring_originals(const AssetSource& source, std::span<Written* const> group) {
  if (!source.originals) return;
  std::vector<WrittenPackage> written;
  std::vector<Written*> places;
  for (Written* item : group) {
    if (!item || !*item || !**item) continue;
    written.push_back({&(**item)->asset, (**item)->folder});
    places.push_back(item);
  }
  if (written.empty()) return;
  auto brought = source.originals(written);
  for (std::size_t k = 0; k < places.size(); ++k) {
    if (!brought[k]) *places[k] = tl::make_unexpected(std::move(brought[k].error()));
  }
}

// Also how remove_abandoned recognises leftovers: after a change, folders with the old prefix
// would no longer be cleared.
inline constexpr const char* kRestoreStagingPrefix = ".kestrelvault-restore-";

// The staging folders of one restore, one in each assets folder it writes to, so that a staged
// package folder reaches its place with one rename. Removed with whatever is still in them.
class RestoreStaging {
 public:
  // Where the package folder that belongs at `final_folder` is written first. Safe from several
  // threads at once.
  tl::expected<Beneath, std::string> place_for(const Beneath& final_folder) {
    const Beneath parent = final_folder.parent();
    std::scoped_lock guard(mutex_);
    auto found = folders_.find(parent.full());
    if (found == folders_.end()) {
      if (auto made = platform::open_folder(parent, true); !made) return tl::make_unexpected(made.error());
      remove_abandoned(parent);
      auto staging = platform::PrivateTemporaryFolder::create(parent.full(), kRestoreStagingPrefix);
      if (!staging) return tl::make_unexpected(staging.error());
      found = folders_.emplace(parent.full(), Staging{parent, std::move(*staging)}).first;
    }
    return Beneath{found->second.folder.path(), final_folder.file_name()};
  }

  // Moves the staged package folder of `final_folder` into place, replacing what a killed run left.
  tl::expected<void, std::string> move_into_place(const Beneath& staged, const Beneath& final_folder) {
    // Called under the catalogue lock and after the caller has found the id not to be live, as an
    // existing folder is deleted here.
    if (platform::exists(final_folder)) {
      if (auto removed = platform::remove_tree(final_folder); !removed) return removed;
    }
    return platform::rename_beneath(staged, final_folder, false, false);
  }

  // Flushes the renames of every assets folder used, before the catalogue names what they hold.
  tl::expected<void, std::string> flush() {
    // One flush for each parent covers all the renames made into it.
    for (const auto& [path, staging] : folders_) {
      auto folder = platform::open_folder(staging.parent);
      if (!folder) return tl::make_unexpected(folder.error());
      if (auto flushed = platform::flush_file_system(*folder); !flushed) return flushed;
    }
    return {};
  }

 private:
  struct Staging {
    Beneath parent;
    platform::PrivateTemporaryFolder folder;
  };

  // Clearing up is optional: if the folder cannot be listed or a leftover cannot be removed, the
  // restore goes on. The check for use spares the staging of another restore that is still
  // running.
  static void remove_abandoned(const Beneath& parent) {
    auto names = platform::list_folder(parent);
    if (!names) return;
    for (const auto& name : *names) {
      if (name.starts_with(kRestoreStagingPrefix) && !platform::temporary_folder_in_use(parent.full() / name)) {
        (void)platform::remove_tree(parent / name);
      }
    }
  }

  std::mutex mutex_;
  // Keyed by the full path of the assets folder. The entries own the temporary folders, so this
  // object must live until the last staged folder has been moved.
  std::map<fs::path, Staging> folders_;
};

// Threads for the per-package work of a restore: each proof derives a key with many rounds of
// hashing, so every hardware thread is used.
unsigned proof_threads() { return std::clamp(std::thread::hardware_concurrency(), 1U, 64U); }

// Writes the package folder of every asset that is restored into `staging`, on several threads,
// against the catalogue `live` as it was before the lock. The results, the skips and the first
// failure come in the backup's order, as if one asset were done after the other. An id the backup
// lists more than once is left to this thread, which tries it only when no earlier listing of it
// was restored.
tl::expected<std::vector<PreparedAsset>, std::string> stage_packages(const catalogue::Root& root, const ArchiveIndex& live,
                                                                     std::vector<Asset> assets,
                                                                     const AssetSource& source, RestoreStaging& staging) {
  std::unordered_set<std::string> taken_ids;
  for (const auto& asset : live.assets) taken_ids.insert(asset.id);
  const std::unordered_set<std::string> live_ids = taken_ids;
  std::vector<bool> repeated(assets.size());
  {
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < assets.size(); ++i) repeated[i] = !seen.insert(assets[i].id).second;
  }
  auto write = [&](std::size_t i, const std::unordered_set<std::string>& taken) {
    return write_restored_package(root, live, taken, std::move(assets[i]), source,
                                  [&](const Beneath& folder) { return staging.place_for(folder); });
  };
  // Assets go to the workers in runs whose originals are proved together.
  const unsigned threads = proof_threads();
  const std::size_t per_group = vault::proof_group_size(assets.size(), threads);
  // Everything is written into the staging folders, which are flushed whole before the catalogue
  // names what they hold.
  auto write_group = [&](std::size_t g) {
    const platform::DeferredFlushes deferred;
    std::vector<std::optional<Written>> done;
    std::vector<Written*> written;
    for (std::size_t i = g * per_group; i < std::min(assets.size(), (g + 1) * per_group); ++i) {
      done.push_back(repeated[i] ? std::nullopt : std::optional<Written>(write(i, live_ids)));
    }
    for (auto& item : done) written.push_back(item ? &*item : nullptr);
    bring_originals(source, written);
    return done;
  };
  const std::size_t groups = (assets.size() + per_group - 1) / per_group;
  platform::OrderedWork<std::vector<std::optional<Written>>> work(groups, write_group, threads);
  std::vector<PreparedAsset> prepared;
  for (std::size_t g = 0; g < groups; ++g) {
    std::vector<std::optional<Written>> group = work.take(g);
    for (std::size_t k = 0; k < group.size(); ++k) {
      std::optional<Written>& done = group[k];
      if (!done) {
        const platform::DeferredFlushes deferred;
        done = write(g * per_group + k, taken_ids);
        Written* const one[] = {&*done};
        bring_originals(source, one);
      }
      if (!*done) return tl::make_unexpected(done->error());
      if (!**done) continue;
      taken_ids.insert((**done)->asset.id);
      prepared.push_back(std::move(***done));
    }
  }
  return prepared;
}

}  // namespace

// Reduces a name from the backup to its last component, taking both slashes as separators whatever
// the platform. "C:\DCIM\a.jpg", "C:a.jpg" and "a.jpg/." all give "a.jpg"; an empty name, "/" and
// "x/.." give kImportedFileName.
std::string restored_file_name(std::string_view filename) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one past the end, so the last component is closed as if a separator followed it.
  for (std::size_t i = 0; i <= filename.size(); ++i) {
    if (i == filename.size() || filename[i] == '/' || filename[i] == '\\') {
      std::string_view part = filename.substr(start, i - start);
      // A drive prefix is cut from the very start of the name only: "C:b" becomes "b", while
      // "x/C:b" keeps "C:b".
      if (parts.empty() && start == 0 && part.size() >= 2 && part[1] == ':' &&
          ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
        part.remove_prefix(2);
      }
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty() || parts.back() == "..") return kImportedFileName;
  return std::string(parts.back());
}

// The digest in the sealed manifest replaces whatever the backup's catalogue claimed. Every
// refusal comes before the first assignment, so a refused asset is left unchanged.
tl::expected<void, std::string> prepare_restored_asset(Asset& asset, ByteView inner, std::string_view label) {
  auto manifest = package_json(inner, vault::kManifestEntry, kBackupPackageNoManifest);
  if (!manifest) return tl::make_unexpected(manifest.error());
  const auto digest = manifest->is_object() ? manifest->find("sha256") : manifest->end();
  if (!manifest->is_object() || digest == manifest->end() || !digest->is_string()) {
    return tl::make_unexpected(std::string(kBackupPackageNoDigest));
  }
  // Upper-case digits are accepted but stored in lower case, the form that later comparisons use.
  // A SHA-256 digest is 32 bytes, hence 64 digits.
  const std::string sha256 = catalogue::ascii_lower(digest->get<std::string>());
  if (sha256.size() != 64 || !catalogue::is_lower_hex(sha256)) return tl::make_unexpected(std::string(kBackupPackageNoDigest));
  asset.sha256 = sha256;
  asset.seal_status = vault::kSealedLocal;
  asset.anchor_reference.reset();
  // Anchor data and the local path recorded in the backup are not carried over to the restored
  // asset.
  asset.local_path.reset();
  asset.filename = restored_file_name(asset.filename);
  asset.origin = std::string(label);
  return {};
}

// Builds a new package from three entries; anything else in the old one is left behind. The
// manifest just loses its anchor keys, while the certificate and receipt, at positions 1 and 2,
// are also marked as sealed locally.
tl::expected<Bytes, std::string> reset_package_anchor(ByteView inner) {
  const std::string entries[] = {vault::kManifestEntry, vault::kCertificateEntry, vault::kReceiptEntry};
  Json values[3];
  for (int i = 0; i < 3; ++i) {
    auto value = package_json(inner, entries[i], backup_sentence(kBackupPackageInvalidEntryFormat, entries[i]));
    if (!value) return tl::make_unexpected(value.error());
    values[i] = std::move(*value);
    drop_anchor_keys(values[i]);
  }
  for (int i = 1; i < 3; ++i) {
    if (auto marked = mark_sealed_local(values[i], entries[i]); !marked) return tl::make_unexpected(marked.error());
  }
  return vault::write_package_zip(values[0], values[1], values[2]);
}

tl::expected<void, std::string> copy_backup_file(const BackupFolder& folder, std::string_view listed,
                                                 const Beneath& destination) {
  auto input = open_listed_entry(folder, listed);
  if (!input) return tl::make_unexpected(input.error());
  auto output = platform::AtomicFile::create(destination);
  if (!output) return tl::make_unexpected(output.error());
  auto copied = copy_file_data(input->get(), output->fd(), kBackupOriginalLimit);
  if (!copied) return tl::make_unexpected(copied.error());
  // The outer result reports a failed read or write, the inner one that the data went past
  // kBackupOriginalLimit.
  if (!*copied) {
    return tl::make_unexpected(backup_sentence(kEntryTooLargeFormat, joined_entry_path(folder.path, listed).string()));
  }
  // Reached only after a complete copy; the returns above leave the output uncommitted.
  return output->commit();
}

// Adds the records that restored assets need, and a live record wins over one from the backup with
// the same id. If restored assets use collection c1 but not c2, then c1, its archives and its
// library are added and nothing of c2. As the test looks at the growing live lists, an id repeated
// within the backup is added once.
void merge_restored_records(ArchiveIndex& live, const ArchiveIndex& backup,
                            const std::set<std::string, std::less<>>& collection_ids) {
  auto has = [](const auto& records, const std::string& id) {
    return std::any_of(records.begin(), records.end(), [&](const auto& record) { return record.id == id; });
  };
  std::set<std::string, std::less<>> library_ids;
  for (const auto& collection : backup.collections) {
    if (!collection_ids.contains(collection.id) || has(live.collections, collection.id)) continue;
    live.collections.push_back(collection);
    // Libraries follow from collections added here; a collection that was already live brings none
    // with it.
    if (collection.library_id) library_ids.insert(*collection.library_id);
  }
  for (const auto& archive : backup.archives) {
    if (!collection_ids.contains(archive.collection_id) || has(live.archives, archive.id)) continue;
    catalogue::Archive merged = archive;
    // Storage location, path and originals folder belong to the computer that made the backup, so
    // the merged Archive starts without them and counts as online and writable.
    merged.storage_location_id.reset();
    merged.storage_path.reset();
    merged.originals_folder.reset();
    merged.drive_online = true;
    merged.storage_writable = true;
    live.archives.push_back(std::move(merged));
  }
  for (const auto& library : backup.libraries) {
    if (library_ids.contains(library.id) && !has(live.libraries, library.id)) live.libraries.push_back(library);
  }
}

tl::expected<void, std::string> restore_asset(RestoreRun& run, Asset asset, const AssetSource& source) {
  if (!run.ids_known) {
    for (const auto& live : run.live.assets) run.taken_ids.insert(live.id);
    run.ids_known = true;
  }
  Written prepared = write_restored_package(run.root, run.live, run.taken_ids, std::move(asset), source,
                                            [](const Beneath& folder) { return tl::expected<Beneath, std::string>(folder); });
  Written* const one[] = {&prepared};
  bring_originals(source, one);
  if (!prepared) return tl::make_unexpected(prepared.error());
  if (!*prepared) return {};
  run.collection_ids.insert((*prepared)->asset.collection_id);
  run.taken_ids.insert((*prepared)->asset.id);
  run.restored_assets.push_back(std::move((*prepared)->asset));
  ++run.restored;
  return {};
}

// Puts the restored assets in front of the live ones, the last restored first: A, B, C restored
// into X, Y gives C, B, A, X, Y. The list is emptied, so a second call adds nothing.
void place_restored_assets(RestoreRun& run) {
  std::vector<Asset> assets;
  assets.reserve(run.restored_assets.size() + run.live.assets.size());
  std::move(run.restored_assets.rbegin(), run.restored_assets.rend(), std::back_inserter(assets));
  std::move(run.live.assets.begin(), run.live.assets.end(), std::back_inserter(assets));
  run.live.assets = std::move(assets);
  run.restored_assets.clear();
}

tl::expected<std::uint64_t, std::string> restore_archive_backup(const platform::CredentialStore& store,
                                                                const catalogue::Root& root, const fs::path& path,
                                                                const std::optional<std::string>& target_archive_id) {
  auto valid = open_valid_backup(path);
  if (!valid) return tl::make_unexpected(valid.error());
  const ListedPaths* listed = &valid->listed;
  const BackupFolder* backup_folder = &valid->folder;
  tl::expected<ArchiveIndex, std::string> backup = tl::make_unexpected(std::string());
  {
    auto index_text = read_listed_entry(*backup_folder, kBackupIndexFileName, kBackupCatalogueLimit);
    if (!index_text) return tl::make_unexpected(index_text.error());
    backup = catalogue::parse_index_reader(*index_text);
  }
  if (!backup) return tl::make_unexpected(backup.error());

  auto move_lock = catalogue::take_package_move_lock_shared(root);
  if (!move_lock) return tl::make_unexpected(move_lock.error());
  // Every package folder is written before the catalogue lock, against the catalogue as it is now.
  auto before = catalogue::load_index(root);
  if (!before) return tl::make_unexpected(before.error());
  auto find_target = [&](const ArchiveIndex& live) -> tl::expected<const catalogue::Archive*, std::string> {
    if (!target_archive_id) return nullptr;
    auto found = std::find_if(live.archives.begin(), live.archives.end(),
                              [&](const catalogue::Archive& archive) { return archive.id == *target_archive_id; });
    if (found == live.archives.end()) return tl::make_unexpected(std::string(catalogue::kArchiveNotInLibrary));
    return &*found;
  };
  auto target = find_target(*before);
  if (!target) return tl::make_unexpected(target.error());

  // Every proof needs the wrap key: the store is asked once for the whole restore.
  const platform::CredentialStore remembering = platform::remembering_reads(store);
  AssetSource source;
  source.label = kBackupRestoreLabel;
  source.target = *target;
  source.package = [&](const std::string& id) -> tl::expected<std::optional<Bytes>, std::string> {
    const std::string entry = asset_entry(id, catalogue::kPackageEnvelopeFile);
    if (!listed->contains(entry)) return std::nullopt;
    auto bytes = read_listed_entry(*backup_folder, entry, kBackupRecordLimit);
    if (!bytes) return tl::make_unexpected(bytes.error());
    return Bytes(bytes->begin(), bytes->end());
  };
  source.originals = [&](std::span<const WrittenPackage> written) {
    return restore_originals(remembering, *backup_folder, *listed, written);
  };

  RestoreStaging staging;
  auto prepared = stage_packages(root, *before, std::move(backup->assets), source, staging);
  if (!prepared) return tl::make_unexpected(prepared.error());

  // Under the lock: one load, a rename per restored asset, one write.
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto live = catalogue::load_or_create_index(root);
  if (!live) return tl::make_unexpected(live.error());
  if (auto still = find_target(*live); !still) return tl::make_unexpected(still.error());
  RestoreRun run{store, root, *live, {}, 0, {}, true, {}};
  for (const auto& asset : live->assets) run.taken_ids.insert(asset.id);
  for (auto& item : *prepared) {
    // An asset that became live meanwhile (another restore of the same backup) keeps its folder.
    if (run.taken_ids.contains(item.asset.id)) continue;
    if (auto moved = staging.move_into_place(item.folder, item.final_folder); !moved) {
      return tl::make_unexpected(moved.error());
    }
    run.collection_ids.insert(item.asset.collection_id);
    run.taken_ids.insert(item.asset.id);
    run.restored_assets.push_back(std::move(item.asset));
    ++run.restored;
  }
  if (auto flushed = staging.flush(); !flushed) return tl::make_unexpected(flushed.error());
  place_restored_assets(run);
  if (!*target) merge_restored_records(*live, *backup, run.collection_ids);
  if (auto written = catalogue::write_index(root, *live); !written) return tl::make_unexpected(written.error());
  return run.restored;
}

}  // namespace kv::backup
