/*
 * Moves an Archive by planning from the index, copying and proving on worker threads, and only
 * then changing the saved record. The two task functions turn a location id or a picked folder
 * into an id and a path and hand both to move_archive, which does the rest under its two locks.
 * Its plan is a list of ArchivePackage entries that point into the loaded index, so that index
 * must stay alive and its assets unchanged in number until the copying ends. An error before the
 * index is written leaves the saved record and the old folders as they were, while copies already
 * made stay at the new place.
 */
#include "archive/archive_move.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "archive/asset_move.h"
#include "archive/package_copy.h"
#include "catalogue/drives.h"
#include "catalogue/libraries.h"
#include "catalogue/locations.h"
#include "catalogue/package_move_lock.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "media/choose.h"
#include "platform/failure.h"
#include "platform/folder_identity.h"
#include "platform/ordered_work.h"
#include "platform/volumes.h"
#include "vault/envelope.h"
#include "vault/original.h"

namespace kv::archive {
namespace {

namespace fs = std::filesystem;
using catalogue::Archive;
using catalogue::ArchiveIndex;
using catalogue::Asset;
using catalogue::Root;
using platform::Beneath;

// The folder holding an Archive's "assets": the storage path's "KestrelVault Archive" (below a base
// taken as the user chose it), or the Archive root.
Beneath place_of(const Root& root, const std::optional<fs::path>& storage) {
  // With a storage path of /mnt/usb the base is /mnt/usb and the archive folder name is the part
  // beneath it; without one the part beneath is empty. Callers append the assets folder name in
  // both cases.
  if (storage) return Beneath{*storage, catalogue::ARCHIVE_FOLDER_NAME};
  return Beneath{root.folder, {}};
}

// Changes the record in memory only, so a caller must still write the index. An absent dest_dir
// clears the stored path, which is what sends the Archive back to its root.
void point_at(Archive& archive, const std::optional<std::string>& location_id, const std::optional<fs::path>& dest_dir) {
  archive.storage_location_id = location_id;
  archive.storage_path = dest_dir ? std::optional<std::string>(catalogue::path_text(*dest_dir)) : std::nullopt;
  // Set without asking the drive: move_archive has already checked that a given dest_dir exists
  // and is writable.
  archive.drive_online = true;
  archive.storage_writable = true;
}

// One package to carry over, with the folder it leaves.
struct ArchivePackage {
  // Points into the index's asset vector, so adding or removing assets there would leave it
  // dangling; changing an Archive record does not.
  const Asset* asset;
  Beneath old_dir;
  Beneath new_dir;
};

std::vector<ArchivePackage> packages_to_move(const ArchiveIndex& index, const Archive& archive, const Beneath& old_place,
                                             const Beneath& new_place) {
  std::vector<ArchivePackage> packages;
  for (const Asset& asset : index.assets) {
    // The id becomes a folder name under both places, so one that is not valid must never reach
    // the path joins below.
    if (asset.archive_id != archive.id || !catalogue::is_valid_id(asset.id)) continue;
    const Beneath old_dir = old_place / catalogue::kAssetsFolderName / asset.id;
    // An asset with no folder at the old place does not stop the move; it is left out of the plan
    // and so out of the progress total too.
    if (!platform::is_folder(old_dir)) continue;
    packages.push_back(ArchivePackage{&asset, old_dir, new_place / catalogue::kAssetsFolderName / asset.id});
  }
  return packages;
}

using CopyResult = tl::expected<void, std::string>;

// One package carried over: its copy, then (once copied) its proof at the new place.
struct CarriedPackage {
  CopyResult copied;
  // Starts out as success, so it means something only when `copied` holds: a failed copy leaves it
  // looking proved. Test `copied` first.
  CopyResult proved;
};

// Copies a group of packages, then proves the copies together (their keys are derived side by side).
std::vector<CarriedPackage> carry(const ArchiveMoveServices& services, std::span<const ArchivePackage> group) {
  std::vector<CarriedPackage> carried;
  std::vector<vault::MovedOriginal> originals;
  std::vector<std::size_t> opened;  // the packages whose copy's envelope opened
  for (const ArchivePackage& package : group) {
    // One entry is added per package even when its copy fails, and the loop goes on, because
    // copy_and_prove looks results up by their position in the group.
    carried.push_back(CarriedPackage{copy_dir_recursive(package.old_dir, package.new_dir), {}});
    if (!carried.back().copied) continue;
    if (auto envelope = vault::open_package_envelope(package.new_dir); !envelope) {
      // Stored as a failed proof, not a failed copy, so it comes out after the package's first
      // "checking" event.
      carried.back().proved = fail(envelope.error());
      continue;
    }
    // `originals` and `opened` grow together, which ties each verification result to its package.
    // If the second of three envelopes does not open, `opened` is {0, 2} and verified[1] belongs
    // to carried[2].
    originals.push_back(vault::MovedOriginal{package.new_dir, package.asset->sha256});
    opened.push_back(carried.size() - 1);
  }
  auto verified = vault::verify_moved_originals(services.credential_store, originals);
  for (std::size_t k = 0; k < opened.size(); ++k) carried[opened[k]].proved = std::move(verified[k]);
  return carried;
}

// Copies, opens and checks each package at its new place, reporting three events per package.
// Packages are carried over in groups on several threads; the events, and the failure that ends the
// move, still come one package after the other from this thread, and a failure waits for the groups
// under way to end.
CopyResult copy_and_prove(const ArchiveMoveServices& services, const Archive& archive,
                          const std::vector<ArchivePackage>& packages) {
  const auto total = static_cast<std::uint32_t>(packages.size());
  std::uint32_t done = 0;
  const auto report = [&](const Asset& asset, const char* step, std::uint32_t count) {
    emit_archive_move_progress(services.events, ArchiveMoveProgress{archive.id, archive.name, asset.filename, step, count, total});
  };
  std::vector<std::uint64_t> sizes;
  // Sizes are listed in package order, as each group is a first position and a count within
  // `packages`.
  for (const ArchivePackage& package : packages) sizes.push_back(folder_size(package.old_dir));
  const unsigned workers = platform::bounded_worker_count();
  const std::vector<PackageGroup> groups = proof_groups(sizes, workers);
  // The work function refers to `packages` and `groups` instead of copying them, so both must
  // outlive this object; `groups` is declared before it and is therefore destroyed after it.
  platform::OrderedWork<std::vector<CarriedPackage>> carrying(
      groups.size(),
      [&](std::size_t g) {
        return carry(services, std::span(packages).subspan(groups[g].first, groups[g].count));
      },
      workers);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<CarriedPackage> carried;
    for (std::size_t k = 0; k < groups[g].count; ++k) {
      const ArchivePackage& package = packages[groups[g].first + k];
      report(*package.asset, "copying", done);
      // The group's result is taken once, at its first package and after that package's "copying"
      // event, so the event is already out if taking the result has to wait.
      if (k == 0) carried = carrying.take(g);
      if (!carried[k].copied) return fail(carried[k].copied.error());
      report(*package.asset, "checking", done);
      if (!carried[k].proved) return fail(carried[k].proved.error());
      // The count rises before this event is sent. Two packages give copying 0, checking 0,
      // checking 1, copying 1, checking 1, checking 2.
      report(*package.asset, "checking", ++done);
    }
  }
  return {};
}

// Old and new are compared in both directions, but the recorded folders only for the new one lying
// strictly inside. A new folder equal to a recorded one passes, so several Archives can share one
// "assets" folder.
bool overlaps_other_folders(const Root& root, const ArchiveIndex& index, const fs::path& old_assets,
                            const fs::path& new_assets) {
  if (platform::folders_overlap(old_assets, new_assets)) return true;
  const std::vector<fs::path> recorded = recorded_assets_folders(root, index);
  return std::any_of(recorded.begin(), recorded.end(),
                     [&](const fs::path& folder) { return platform::lies_strictly_inside(new_assets, folder); });
}

}  // namespace

tl::expected<Archive, std::string> move_archive(const ArchiveMoveServices& request, const Root& root,
                                                const std::string& archive_id,
                                                const std::optional<std::string>& location_id,
                                                const std::optional<fs::path>& dest_dir) {
  // Checked before either lock is taken, so a malformed id fails without waiting for another move.
  if (!catalogue::is_valid_id(archive_id)) return fail(catalogue::kArchiveNotInLibrary);
  // Every package's check needs the wrap key: the store is asked once for the whole move.
  const platform::CredentialStore store = platform::remembering_reads(request.credential_store);
  // Holds a reference to `store`, which must therefore be declared first and live as long.
  const ArchiveMoveServices services{store, request.events};
  auto move_lock = catalogue::take_package_move_lock_exclusive(root);
  if (!move_lock) return fail(move_lock.error());
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return fail(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return fail(index.error());
  auto found = std::find_if(index->archives.begin(), index->archives.end(),
                            [&](const Archive& a) { return a.id == archive_id; });
  if (found == index->archives.end()) return fail(catalogue::kArchiveNotInLibrary);
  // A copy, because point_at overwrites the record in place while the old place and the final
  // event still need the earlier values.
  const Archive before = *found;

  if (dest_dir) {
    if (!platform::is_existing_directory(*dest_dir)) return fail(catalogue::kDriveNotConnected);
    if (auto writable = catalogue::check_folder_writable(*dest_dir); !writable) return fail(writable.error());
  }
  const Beneath new_place = place_of(root, dest_dir);
  const Beneath old_place = place_of(root, catalogue::storage_folder(before));

  // The location id can change while the folder stays the same, so the record is still updated and
  // saved. Going on would make the same folders both the source and the target.
  if (catalogue::same_path(old_place.full(), new_place.full())) {
    point_at(*found, location_id, dest_dir);
    if (auto written = catalogue::write_index(root, *index); !written) return fail(written.error());
    return *found;
  }
  if (overlaps_other_folders(root, *index, (old_place / catalogue::kAssetsFolderName).full(),
                             (new_place / catalogue::kAssetsFolderName).full())) {
    return fail(kArchiveFolderNotValid);
  }

  const std::vector<ArchivePackage> packages = packages_to_move(*index, before, old_place, new_place);
  if (auto proved = copy_and_prove(services, before, packages); !proved) return fail(proved.error());
  // Without packages nothing was copied, and the new "assets" folder may not exist to be flushed.
  if (!packages.empty()) {
    if (auto flushed = flush_copies(new_place / catalogue::kAssetsFolderName); !flushed) return fail(flushed.error());
  }

  point_at(*found, location_id, dest_dir);
  const Archive updated = *found;
  // This write is the turning point: the old folders may go only once the saved record names the
  // new place. If it fails, they are all still there.
  if (auto written = catalogue::write_index(root, *index); !written) return fail(written.error());

  std::vector<Beneath> old_dirs;
  for (const ArchivePackage& package : packages) {
    // Two different places can still reach one package folder through a link. Removing it as the
    // old one would delete the package the record now names.
    if (!catalogue::same_path(package.old_dir.full(), package.new_dir.full())) old_dirs.push_back(package.old_dir);
  }
  // From here on no error is returned, since the move is already saved.
  remove_folders(old_dirs);
  const auto total = static_cast<std::uint32_t>(packages.size());
  // Sent for an Archive without packages too, as 0 of 0, so a listener still learns that the move
  // ended.
  emit_archive_move_progress(services.events, ArchiveMoveProgress{before.id, before.name, "", "done", total, total});
  return updated;
}

tl::expected<Archive, std::string> set_archive_storage_task(const ArchiveMoveServices& services, const Root& root,
                                                            const std::string& archive_id,
                                                            const std::optional<std::string>& location_id) {
  if (!location_id || location_id->empty()) return move_archive(services, root, archive_id, std::nullopt, std::nullopt);
  auto locations = catalogue::load_locations(root.app_data);
  if (!locations) return fail(locations.error());
  auto location = std::find_if(locations->locations.begin(), locations->locations.end(),
                               [&](const catalogue::StorageLocation& l) { return l.id == *location_id; });
  if (location == locations->locations.end()) return fail(catalogue::kStorageLocationNotHere);
  // Fails early, before any lock is taken; move_archive tests the folder again under the locks, as
  // the drive may go away in between.
  if (!platform::is_existing_directory(location->path)) return fail(catalogue::kDriveNotConnected);
  return move_archive(services, root, archive_id, location->id, fs::path(location->path));
}

tl::expected<std::optional<Archive>, std::string> choose_archive_folder_for_task(const ArchiveMoveServices& services,
                                                                                 const platform::Dialogs& dialogs,
                                                                                 catalogue::ReadAllowList& allow,
                                                                                 const Root& root,
                                                                                 const std::string& archive_id) {
  auto chosen = media::pick_path(dialogs, allow, true, kChooseArchiveFolderTitle);
  if (!chosen) return fail(chosen.error());
  // Cancelling is a success holding no Archive, distinct from an error, and returns before
  // anything is registered.
  if (!*chosen) return std::optional<Archive>();
  auto registered = catalogue::add_storage_location_at(root.app_data, **chosen, root.home);
  if (!registered) return fail(registered.error());
  const catalogue::StorageLocation& location = registered->location;
  // Uses the path in the registered location, not the picked one, so the Archive's record and the
  // location agree.
  auto moved = move_archive(services, root, archive_id, location.id, fs::path(location.path));
  if (!moved) return fail(moved.error());
  return std::optional<Archive>(std::move(*moved));
}

void emit_archive_move_progress(const platform::Events* events, const ArchiveMoveProgress& payload) {
  // The services' `events` is null by default, so callers may report progress without testing for
  // a sender.
  if (events == nullptr) return;
  platform::EventPayload json = platform::EventPayload::object();
  json["archiveId"] = payload.archive_id;
  json["name"] = payload.name;
  json["filename"] = payload.filename;
  json["step"] = payload.step;
  json["done"] = payload.done;
  json["total"] = payload.total;
  platform::emit_event(*events, kArchiveMoveProgressEvent, json);
}

}  // namespace kv::archive
