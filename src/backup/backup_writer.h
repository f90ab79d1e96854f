// Writing an Archive backup folder: the chosen part of the catalogue as index.json, every chosen
// asset's inner package in plain form, its sealed original with the unlock key as text, any legacy
// plain copy, and receipt.json listing every file with its SHA-256, written last.
//
// Everything that can refuse a backup is checked before anything is written: each file within the
// size its restore accepts, room on the drive for the whole new backup, and no backup of other items
// already in the folder (the receipt names what its backup holds). The files are then written into
// a staging folder inside the chosen folder (the assets on several threads, each file hashed as it
// is written), flushed there once, completed by its receipt, and only then moved into place, the
// receipt last. An earlier backup in the folder stays valid through any failure before the move; a
// kill during the move leaves the new backup readable from the staging folder and the folder (see
// validate_archive_backup), and the next backup into the folder finishes the move. The catalogue
// lock is held only while the catalogue is loaded; copies and digests run without a lock. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "backup/backup_entry.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "platform/credential_store.h"

namespace kv::backup {

inline constexpr const char* kBackupInsideArchive = "Choose a backup folder outside the Archive folders.";
inline constexpr const char* kOriginalUnlockFile = "original.unlock";
inline constexpr const char* kOtherBackupInFolder =
    "This folder holds a backup of other items. Choose an empty folder, or the folder of an earlier backup of the same "
    "items.";
inline constexpr const char* kBackupNoRoomFormat =
    "There is not enough free space for this backup: it needs {} and the drive has {} free.";

// Which part of the catalogue a backup holds; each body sets at most one.
struct BackupFilter {
  std::optional<std::string> collection_id;
  std::optional<std::string> archive_id;
  std::optional<std::string> asset_id;
};

// The catalogue subset of a backup and the collection the receipt names.
struct BackupSubset {
  catalogue::ArchiveIndex index;
  std::optional<std::string> collection_name;
};

// Chooses the records of `catalogue` that a backup with `filter` holds (the catalogue's order kept).
BackupSubset choose_backup_subset(const catalogue::ArchiveIndex& catalogue, const BackupFilter& filter);
// The same, moving the chosen assets out of `catalogue`, which is left without assets: the assets,
// thumbnails and all, are then held once.
BackupSubset choose_backup_subset(catalogue::ArchiveIndex&& catalogue, const BackupFilter& filter);

// receipt.json's item for one written file.
struct ReceiptFile {
  std::string path;
  std::string sha256;
};

// The BackupReceipt: pretty JSON, two-space indentation, keys in byte order, no final line end.
std::string backup_receipt_text(const std::optional<std::string>& collection_name, const std::string& created_at,
                                const std::vector<ReceiptFile>& files, const ReceiptScope& scope);

// True when writing a backup into `folder` would overwrite the catalogue or packages of `root`: the
// folder is the Archive root or an Archive's folder, or is or lies in an "assets" folder or a preview
// folder, however any of them is reached (platform::folder_relation: links, bind mounts, a drive
// mounted twice; a folder still to be made counts by its existing part).
bool is_inside_archive_folders(const catalogue::Root& root, const catalogue::ArchiveIndex& catalogue,
                               const std::filesystem::path& folder);

// Writes the backup of `filter` into `folder` and validates it; the number of assets written.
tl::expected<std::uint64_t, std::string> write_archive_backup(const platform::CredentialStore& store,
                                                              const catalogue::Root& root,
                                                              const std::filesystem::path& folder,
                                                              const BackupFilter& filter);

}  // namespace kv::backup
