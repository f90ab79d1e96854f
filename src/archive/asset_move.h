// Moving sealed assets into another Archive (move_assets_to_archive, with progress events) or into
// a collection's first Archive (move_assets, silent): each package folder moves into the target
// Archive's "assets" folder, then the records are re-pointed and index.json saved, and only then do
// the old folders go.
//
// A package is never moved away before the catalogue stops naming it there: within one volume its
// files are hard-linked into ".<id>.moving" beside the target and that folder renamed into place;
// elsewhere (another volume, no hard links) it is copied there and proved (the envelope
// opens, the sealed original matches its seal) before the rename. Renames into place never replace
// anything. Until the save, a failure undoes every finished move by removing its target; after it,
// the sources are removed. A process killed at any instant thus leaves every record naming a whole
// package; what it leaves at the target is unreferenced, and the same request run again takes it
// over when it proves to be the asset's whole package, or else removes it and moves afresh.
//
// Packages are moved on worker threads (each proof derives a key of its own), while results, events
// and the first failure are taken in request order on the calling thread; all placed packages are
// flushed to disk together before the save.
//
// Thread-safety: a request holds the package-move lock exclusively from start to end (so no seal
// lands in a folder being emptied, and two move requests never interleave, even on the same asset);
// CATALOGUE_LOCK only while the index is read and changed, never across package work. Events go out
// from the calling thread. The credential store must be safe from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "platform/credential_store.h"
#include "platform/events.h"
#include "platform/files.h"

namespace kv::archive {

inline constexpr const char* kAssetMoveProgressEvent = "asset-move-progress";

inline constexpr const char* kDriveOfFileNotConnected = "The drive this file is on is not connected.";
inline constexpr const char* kArchiveFolderNotValid = "The Archive folder is not valid.";
// {} is the asset's file name in the three below.
inline constexpr const char* kSealedCopyMissing = "The sealed copy of {} is missing from its Archive folder.";
inline constexpr const char* kOtherArchiveHoldsPackage = "The other Archive already holds a package for {}.";
inline constexpr const char* kCopiedPackageNotOpened = "The copied package for {} could not be opened.";

// The name of the Archive move_assets creates for a collection that has none.
inline constexpr const char* kNewArchiveName = "Archive";

// "Every 8 MiB copied" is a difference above this many bytes since the last report.
inline constexpr std::uint64_t kProgressStepBytes = 8'388'607;

// What a move needs of the platform: the store that unlocks sealed originals for their check, and
// where progress goes (none: no events).
struct MoveServices {
  const platform::CredentialStore& credential_store;
  const platform::Events* events = nullptr;
};

// What a move needs of an asset's record, as read while planning: the rest of the record (its
// thumbnail above all) stays in the catalogue, so a request of thousands of assets holds no second
// catalogue.
struct MovedAsset {
  MovedAsset() = default;
  MovedAsset(const catalogue::Asset& asset)  // NOLINT: a planned move is made from its record
      : id(asset.id), filename(asset.filename), sha256(asset.sha256), byte_size(asset.byte_size) {}
  std::string id;
  std::string filename;
  std::string sha256;
  std::uint64_t byte_size = 0;
};

// One planned move.
struct PackageMove {
  MovedAsset asset;              // as read while planning
  platform::Beneath source_dir;  // where the package lies now
  platform::Beneath target_dir;  // <target Archive folder>/assets/<asset id>
};

// How a finished move was done, which fixes how it is undone and what the commit leaves to remove.
enum class MoveKind {
  skipped,  // source and target are one folder: nothing on disk changed
  linked,   // hard links of the source's files were renamed into place; source removed after the save
  copied,   // a proved copy was renamed into place; source removed after the save
  adopted,  // a killed earlier move left the proved package in place; source removed after the save
};

struct FinishedMove {
  PackageMove move;
  MoveKind kind;
};

// The payload of "asset-move-progress", keys in this order.
struct AssetMoveProgress {
  std::string asset_id;  // "assetId"
  std::string filename;  // "filename"
  std::string step;      // "step": "copying", "checking" or "done"
  std::uint64_t copied;  // "copied", bytes
  std::uint64_t total;   // "total", bytes
};

// Body of move_assets: into the first Archive of `collection_id` (one named "Archive" is created and
// saved when it has none). Returns the moved records as saved, in request order.
tl::expected<std::vector<catalogue::Asset>, std::string> move_assets_task(const MoveServices& services,
                                                                          const catalogue::Root& root,
                                                                          const std::vector<std::string>& asset_ids,
                                                                          const std::string& collection_id);

// Body of move_assets_to_archive: into the Archive `archive_id`, reporting progress.
tl::expected<std::vector<catalogue::Asset>, std::string> move_assets_to_archive_task(
    const MoveServices& services, const catalogue::Root& root, const std::vector<std::string>& asset_ids,
    const std::string& archive_id);

// Copies one package into `temp_dir`, proves the copy and renames it to the move's target (never
// replacing). With events in `services`, reports "copying" per the 8 MiB rule and "checking".
tl::expected<void, std::string> move_package_by_copy(const MoveServices& services, const PackageMove& move,
                                                     const platform::Beneath& temp_dir);

// Reverses finished moves, newest first, ignoring every error.
void undo_moves(const std::vector<FinishedMove>& finished);

// Re-points the records of the finished moves (those still in the index) at `target` and its
// collection and saves index.json (also when nothing changed), under the catalogue lock.
tl::expected<std::vector<catalogue::Asset>, std::string> reassign_moved_assets(const catalogue::Root& root,
                                                                               const std::vector<FinishedMove>& finished,
                                                                               const catalogue::Archive& target);

// The "assets" folder of the Archive root and of every Archive with a storage path, as the records
// place them (no drive is touched). A move's new "assets" folder may lie inside none of them.
std::vector<std::filesystem::path> recorded_assets_folders(const catalogue::Root& root,
                                                           const catalogue::ArchiveIndex& index);

// Sends "asset-move-progress"; nothing without a sender.
void emit_asset_move_progress(const platform::Events* events, const AssetMoveProgress& payload);

}  // namespace kv::archive
