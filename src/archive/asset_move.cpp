#include "archive/asset_move.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "archive/listing.h"
#include "archive/package_copy.h"
#include "catalogue/drives.h"
#include "catalogue/libraries.h"
#include "catalogue/package_move_lock.h"
#include "catalogue/store.h"
#include "platform/failure.h"
#include "platform/folder_identity.h"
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

std::string with_filename(std::string_view sentence, std::string_view filename) {
  std::string text(sentence);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, filename);
  return text;
}

const Archive* find_archive(const ArchiveIndex& index, std::string_view id) {
  auto found = std::find_if(index.archives.begin(), index.archives.end(), [&](const Archive& a) { return a.id == id; });
  return found == index.archives.end() ? nullptr : &*found;
}

const Asset* find_asset(const ArchiveIndex& index, std::string_view id) {
  auto found = std::find_if(index.assets.begin(), index.assets.end(), [&](const Asset& a) { return a.id == id; });
  return found == index.assets.end() ? nullptr : &*found;
}

// A target "assets" folder inside another Archive's "assets" folder (so inside package folders), or
// around a source's, would have a move copy a tree into itself or delete what it just placed.
bool target_overlaps(const fs::path& target_assets, const std::vector<fs::path>& recorded,
                     const std::vector<PackageMove>& plan) {
  for (const fs::path& folder : recorded) {
    if (platform::lies_strictly_inside(target_assets, folder)) return true;
  }
  return std::any_of(plan.begin(), plan.end(), [&](const PackageMove& move) {
    return platform::folders_overlap(target_assets, move.source_dir.parent().full());
  });
}

// The plan against the index just loaded under the catalogue lock.
tl::expected<std::vector<PackageMove>, std::string> plan_moves(const Root& root, const ArchiveIndex& index,
                                                               const Archive& target,
                                                               const std::vector<std::string>& asset_ids) {
  auto archive_dir = catalogue::archive_folder(root, &target);
  if (!archive_dir) return fail(archive_dir.error());
  const Beneath assets = *archive_dir / catalogue::kAssetsFolderName;
  std::vector<PackageMove> plan;
  for (const std::string& id : asset_ids) {
    const Asset* asset = catalogue::is_valid_id(id) ? find_asset(index, id) : nullptr;
    if (asset == nullptr) return fail(catalogue::kPackageNotInArchive);
    auto source = catalogue::package_dir(root, index.archives, *asset);
    if (!source) return fail(kDriveOfFileNotConnected);
    plan.push_back(PackageMove{*asset, *source, assets / id});
  }
  if (target_overlaps(assets.full(), recorded_assets_folders(root, index), plan)) return fail(kArchiveFolderNotValid);
  return plan;
}

// The target Archive loaded afresh, with the plan; the catalogue lock is held only inside.
struct Planned {
  Archive target;
  std::vector<PackageMove> plan;
};

tl::expected<Planned, std::string> plan_into_archive(const Root& root, const std::vector<std::string>& asset_ids,
                                                     const std::string& archive_id) {
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return fail(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return fail(index.error());
  const Archive* target = find_archive(*index, archive_id);
  if (target == nullptr) return fail(catalogue::kArchiveNotInLibrary);
  auto plan = plan_moves(root, *index, *target, asset_ids);
  if (!plan) return fail(plan.error());
  return Planned{*target, std::move(*plan)};
}

// The collection's first Archive, created and saved when it has none.
tl::expected<std::string, std::string> target_of_collection(const Root& root, const std::string& collection_id) {
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return fail(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return fail(index.error());
  const bool known = std::any_of(index->collections.begin(), index->collections.end(),
                                 [&](const catalogue::Collection& c) { return c.id == collection_id; });
  if (!known) return fail(catalogue::kCollectionNotInLibrary);
  const std::size_t before = index->archives.size();
  std::string target = catalogue::archive_for_collection(*index, collection_id, kNewArchiveName);
  if (index->archives.size() != before) {
    if (auto written = catalogue::write_index(root, *index); !written) return fail(written.error());
  }
  return target;
}

void report(const MoveServices& services, const Asset& asset, const char* step, std::uint64_t copied,
            std::uint64_t total) {
  emit_asset_move_progress(services.events, AssetMoveProgress{asset.id, asset.filename, step, copied, total});
}

// Within one volume: the source's files hard-linked into `temp_dir`, renamed into place. False when
// links cannot be made here (the caller copies); the temporary folder never outlives the call.
tl::expected<bool, std::string> move_package_by_links(const PackageMove& move, const Beneath& temp_dir) {
  auto linked = link_dir_tree(move.source_dir, temp_dir);
  if (!linked) {
    (void)platform::remove_tree(temp_dir);
    return false;
  }
  if (auto renamed = platform::rename_beneath(temp_dir, move.target_dir, false); !renamed) {
    (void)platform::remove_tree(temp_dir);
    return fail(renamed.error());
  }
  return true;
}

tl::expected<MoveKind, std::string> move_one(const MoveServices& services, const PackageMove& move) {
  const Asset& asset = move.asset;
  if (catalogue::same_path(move.source_dir.full(), move.target_dir.full())) return MoveKind::skipped;
  if (!platform::is_folder(move.source_dir)) return fail(with_filename(kSealedCopyMissing, asset.filename));
  if (platform::exists(move.target_dir)) return fail(with_filename(kOtherArchiveHoldsPackage, asset.filename));
  const Beneath parent = move.target_dir.parent();
  if (auto made = platform::open_folder(parent, true); !made) return fail(made.error());

  const Beneath temp_dir = parent / ("." + asset.id + ".moving");
  (void)platform::remove_tree(temp_dir);
  auto linked = move_package_by_links(move, temp_dir);
  if (!linked) return fail(linked.error());
  if (*linked) return MoveKind::linked;
  if (auto copied = move_package_by_copy(services, move, temp_dir); !copied) {
    (void)platform::remove_tree(temp_dir);
    return fail(copied.error());
  }
  return MoveKind::copied;
}

tl::expected<std::vector<FinishedMove>, std::string> run_moves(const MoveServices& services,
                                                               const std::vector<PackageMove>& plan) {
  std::vector<FinishedMove> finished;
  for (const PackageMove& move : plan) {
    auto kind = move_one(services, move);
    if (!kind) {
      undo_moves(finished);
      return fail(kind.error());
    }
    finished.push_back(FinishedMove{move, *kind});
  }
  return finished;
}

tl::expected<std::vector<Asset>, std::string> move_planned(const MoveServices& services, const Root& root,
                                                           const Planned& planned) {
  auto finished = run_moves(services, planned.plan);
  if (!finished) return fail(finished.error());
  auto moved = reassign_moved_assets(root, *finished, planned.target);
  if (!moved) {
    undo_moves(*finished);
    return fail(moved.error());
  }
  for (const FinishedMove& done : *finished) {
    if (done.kind != MoveKind::skipped) (void)platform::remove_tree(done.move.source_dir);
    // A plain copy no longer lingers at the Archive root once its asset lives elsewhere.
    remove_unused_preview(root, done.move.asset);
    report(services, done.move.asset, "done", done.move.asset.byte_size, done.move.asset.byte_size);
  }
  return moved;
}

}  // namespace

std::vector<fs::path> recorded_assets_folders(const Root& root, const ArchiveIndex& index) {
  std::vector<fs::path> folders{root / catalogue::kAssetsFolderName};
  for (const Archive& archive : index.archives) {
    if (auto storage = catalogue::storage_folder(archive)) {
      folders.push_back(*storage / catalogue::ARCHIVE_FOLDER_NAME / catalogue::kAssetsFolderName);
    }
  }
  return folders;
}

tl::expected<void, std::string> move_package_by_copy(const MoveServices& services, const PackageMove& move,
                                                     const Beneath& temp_dir) {
  const Asset& asset = move.asset;
  const std::uint64_t total = folder_size(move.source_dir);
  std::uint64_t copied = 0;
  std::uint64_t last_reported = 0;
  const OnBytes on_bytes = [&](std::uint64_t n) {
    copied += n;
    if (copied - last_reported > kProgressStepBytes || copied == total) {
      last_reported = copied;
      report(services, asset, "copying", copied, total);
    }
  };
  if (auto done = copy_dir_with_progress(move.source_dir, temp_dir, on_bytes); !done) return fail(done.error());
  report(services, asset, "checking", total, total);
  if (!vault::open_package_envelope(temp_dir)) return fail(with_filename(kCopiedPackageNotOpened, asset.filename));
  if (auto verified = vault::verify_moved_original(services.credential_store, temp_dir, asset.sha256); !verified) {
    return fail(verified.error());
  }
  if (auto renamed = platform::rename_beneath(temp_dir, move.target_dir, false); !renamed) return fail(renamed.error());
  return {};
}

void undo_moves(const std::vector<FinishedMove>& finished) {
  for (auto done = finished.rbegin(); done != finished.rend(); ++done) {
    if (done->kind != MoveKind::skipped) (void)platform::remove_tree(done->move.target_dir);
  }
}

tl::expected<std::vector<Asset>, std::string> reassign_moved_assets(const Root& root,
                                                                    const std::vector<FinishedMove>& finished,
                                                                    const Archive& target) {
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return fail(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return fail(index.error());
  std::vector<Asset> moved;
  for (const FinishedMove& done : finished) {
    auto asset = std::find_if(index->assets.begin(), index->assets.end(),
                              [&](const Asset& a) { return a.id == done.move.asset.id; });
    if (asset == index->assets.end()) continue;
    asset->archive_id = target.id;
    asset->collection_id = target.collection_id;
    moved.push_back(*asset);
  }
  if (auto written = catalogue::write_index(root, *index); !written) return fail(written.error());
  return moved;
}

void emit_asset_move_progress(const platform::Events* events, const AssetMoveProgress& payload) {
  if (events == nullptr) return;
  platform::EventPayload json = platform::EventPayload::object();
  json["assetId"] = payload.asset_id;
  json["filename"] = payload.filename;
  json["step"] = payload.step;
  json["copied"] = payload.copied;
  json["total"] = payload.total;
  platform::emit_event(*events, kAssetMoveProgressEvent, json);
}

tl::expected<std::vector<Asset>, std::string> move_assets_task(const MoveServices& services, const Root& root,
                                                               const std::vector<std::string>& asset_ids,
                                                               const std::string& collection_id) {
  if (!catalogue::is_valid_id(collection_id)) return fail(catalogue::kCollectionNotInLibrary);
  auto move_lock = catalogue::take_package_move_lock_exclusive(root);
  if (!move_lock) return fail(move_lock.error());
  auto target = target_of_collection(root, collection_id);
  if (!target) return fail(target.error());
  if (!catalogue::is_valid_id(*target)) return fail(catalogue::kArchiveNotInLibrary);
  auto planned = plan_into_archive(root, asset_ids, *target);
  if (!planned) return fail(planned.error());
  const MoveServices silent{services.credential_store, nullptr};
  return move_planned(silent, root, *planned);
}

tl::expected<std::vector<Asset>, std::string> move_assets_to_archive_task(const MoveServices& services,
                                                                          const Root& root,
                                                                          const std::vector<std::string>& asset_ids,
                                                                          const std::string& archive_id) {
  if (!catalogue::is_valid_id(archive_id)) return fail(catalogue::kArchiveNotInLibrary);
  auto move_lock = catalogue::take_package_move_lock_exclusive(root);
  if (!move_lock) return fail(move_lock.error());
  auto planned = plan_into_archive(root, asset_ids, archive_id);
  if (!planned) return fail(planned.error());
  return move_planned(services, root, *planned);
}

}  // namespace kv::archive
