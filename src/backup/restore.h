// Restoring assets from a backup into the catalogue of this computer: each asset gets a package
// folder of its own with a fresh package key, its inner package rebuilt without anchor data and
// sealed again, and its sealed original copied with the unlock key wrapped again under this
// computer's wrap key (or a legacy plain copy checked against the seal and sealed).
//
// A restore of a backup folder holds the package-move lock (shared) throughout. Every package folder
// is written, flushed and checked in a staging folder beside its final place before the catalogue
// lock is taken; under the lock the catalogue is loaded once, each staged folder of an asset that is
// still not live is renamed into place, and index.json, the one commit point, is written once. A
// run killed midway leaves index.json as it was; staging folders and package folders it left are
// not listed and are replaced by the next run. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "backup/backup_entry.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "kvxproof/crypto.h"
#include "platform/credential_store.h"
#include "platform/files.h"

namespace kv::backup {

inline constexpr const char* kBackupRestoreLabel = "backup-restore";
inline constexpr const char* kImportedFileName = "imported";

inline constexpr const char* kBackupPackageNoManifest = "A package in this backup has no manifest.";
inline constexpr const char* kBackupPackageNoDigest = "A package in this backup has no valid SHA-256 digest.";
inline constexpr const char* kBackupPackageInvalidEntryFormat = "A package in this backup has no valid {}.";

// The last component of a file name written on any platform (split at '/' and '\', a drive prefix
// and "." components dropped); "imported" when there is none or it is "..".
std::string restored_file_name(std::string_view filename);

// Takes the digest from the inner package's manifest.json and turns `asset` into a restored record
// labelled `label` (sealed-local, no anchor, no local path, the file name's last component).
tl::expected<void, std::string> prepare_restored_asset(catalogue::Asset& asset, kvxproof::ByteView inner,
                                                       std::string_view label);

// The inner package rebuilt without any top-level anchor or seal-status key, its certificate and
// receipt saying "sealed-local" with a null anchor reference.
tl::expected<kvxproof::Bytes, std::string> reset_package_anchor(kvxproof::ByteView inner);

// Copies the listed plain file of `folder` (at most 2 GiB) to `destination` under a temporary name,
// flushed and renamed into place; a failure leaves no destination.
tl::expected<void, std::string> copy_backup_file(const BackupFolder& folder, std::string_view listed,
                                                 const platform::Beneath& destination);

// Adds to `live` what the restored assets of `collection_ids` need from `backup`: their collections,
// the Archives of those collections, and the libraries of the added collections, each when missing.
// Added Archives keep no storage fields: a backup must not choose folders this computer reads.
void merge_restored_records(catalogue::ArchiveIndex& live, const catalogue::ArchiveIndex& backup,
                            const std::set<std::string, std::less<>>& collection_ids);

// A package folder a restore has written, for its original to be brought in.
struct WrittenPackage {
  const catalogue::Asset* asset = nullptr;
  platform::Beneath folder;
};

// What differs between the sources of restored assets: an Archive backup folder here, a browser
// backup zip in its import.
struct AssetSource {
  std::string label;
  // Ids passed over besides invalid and live ones (the browser's sample ids); empty: none.
  std::function<bool(std::string_view id)> passed_over;
  // The plain inner package of an id: nothing when the source does not list it (the asset is
  // skipped), an error that ends the restore.
  std::function<tl::expected<std::optional<kvxproof::Bytes>, std::string>(const std::string& id)> package;
  // Restores into this Archive and its collection; none: the asset keeps its own.
  const catalogue::Archive* target = nullptr;
  // Every package goes to root/assets/<id>, even one whose Archive keeps its packages elsewhere.
  bool default_folder_only = false;
  // Brings the originals of several written package folders into them: one result per folder, in
  // order, an error ending the restore. Empty for sources that carry none.
  std::function<std::vector<tl::expected<void, std::string>>(std::span<const WrittenPackage> written)> originals;
};

// One restore's state under the catalogue lock.
struct RestoreRun {
  const platform::CredentialStore& store;
  const catalogue::Root& root;
  catalogue::ArchiveIndex& live;
  std::set<std::string, std::less<>> collection_ids;  // of restored assets, for the merge
  std::uint64_t restored = 0;
  std::unordered_set<std::string> taken_ids;  // of `live` and of the assets restored so far
  bool ids_known = false;                     // taken_ids holds live's ids
  std::vector<catalogue::Asset> restored_assets;  // in the order restored, not yet in `live`
};

// The per-asset steps: skips (invalid, passed over or live id, package not listed, package not
// understood) leave the run as it was; an error ends the restore; otherwise the package folder is
// written and the asset joins `run.restored_assets`.
tl::expected<void, std::string> restore_asset(RestoreRun& run, catalogue::Asset asset, const AssetSource& source);

// Puts the run's restored assets at the front of `run.live`, the last restored first.
void place_restored_assets(RestoreRun& run);

// Restores every asset of the backup folder into the catalogue of `root`, into the Archive
// `target_archive_id` when given; the number restored.
tl::expected<std::uint64_t, std::string> restore_archive_backup(const platform::CredentialStore& store,
                                                                const catalogue::Root& root,
                                                                const std::filesystem::path& folder,
                                                                const std::optional<std::string>& target_archive_id);

}  // namespace kv::backup
