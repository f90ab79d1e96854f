#include "archive/asset_move.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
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

// Where each asset id first appears in `assets`, so that a request of thousands of ids looks each up
// once instead of walking the catalogue per id.
std::unordered_map<std::string_view, std::size_t> positions_by_id(const std::vector<Asset>& assets) {
  std::unordered_map<std::string_view, std::size_t> positions;
  positions.reserve(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) positions.emplace(assets[i].id, i);
  return positions;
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
  const auto positions = positions_by_id(index.assets);
  std::vector<PackageMove> plan;
  plan.reserve(asset_ids.size());
  for (const std::string& id : asset_ids) {
    const auto found = catalogue::is_valid_id(id) ? positions.find(id) : positions.end();
    if (found == positions.end()) return fail(catalogue::kPackageNotInArchive);
    const Asset& asset = index.assets[found->second];
    auto source = catalogue::package_dir(root, index.archives, asset);
    if (!source) return fail(kDriveOfFileNotConnected);
    plan.push_back(PackageMove{asset, *source, assets / id});
  }
  if (target_overlaps(assets.full(), recorded_assets_folders(root, index), plan)) return fail(kArchiveFolderNotValid);
  return plan;
}

// The target Archive loaded afresh, with the plan; the catalogue lock is held only inside.
struct Planned {
  Archive target;
  std::vector<PackageMove> plan;
};

// The catalogue is taken from memory when kept there and handed back, so that the steps of one move
// share one catalogue instead of each building its own.
tl::expected<Planned, std::string> plan_into_archive(const Root& root, const std::vector<std::string>& asset_ids,
                                                     const std::string& archive_id) {
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return fail(lock.error());
  auto loaded = catalogue::take_index(root);
  if (!loaded) return fail(loaded.error());
  const ArchiveIndex& index = loaded->index;
  const Archive* target = find_archive(index, archive_id);
  if (target == nullptr) return fail(catalogue::kArchiveNotInLibrary);
  auto plan = plan_moves(root, index, *target, asset_ids);
  if (!plan) return fail(plan.error());
  Planned planned{*target, std::move(*plan)};
  catalogue::keep_index(root, std::move(*loaded));
  return planned;
}

// The collection's first Archive, created and saved when it has none.
tl::expected<std::string, std::string> target_of_collection(const Root& root, const std::string& collection_id) {
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return fail(lock.error());
  auto loaded = catalogue::take_index(root);
  if (!loaded) return fail(loaded.error());
  ArchiveIndex& index = loaded->index;
  const bool known = std::any_of(index.collections.begin(), index.collections.end(),
                                 [&](const catalogue::Collection& c) { return c.id == collection_id; });
  if (!known) return fail(catalogue::kCollectionNotInLibrary);
  const std::size_t before = index.archives.size();
  std::string target = catalogue::archive_for_collection(index, collection_id, kNewArchiveName);
  if (index.archives.size() != before) {
    if (auto written = catalogue::write_index(root, *loaded); !written) return fail(written.error());
  }
  catalogue::keep_index(root, std::move(*loaded));
  return target;
}

void report(const MoveServices& services, const MovedAsset& asset, const char* step, std::uint64_t copied,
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

// The same names and byte count at the top of both folders: a whole copy, not one cut short or
// missing the sealed original (whose check passes when there is none).
bool same_contents(const Beneath& source, const Beneath& copy) {
  auto source_names = platform::list_folder(source);
  auto copy_names = platform::list_folder(copy);
  if (!source_names || !copy_names) return false;
  std::sort(source_names->begin(), source_names->end());
  std::sort(copy_names->begin(), copy_names->end());
  return *source_names == *copy_names && folder_size(source) == folder_size(copy);
}

// True when the folder at the target is this asset's whole package: the source's files, an envelope
// that opens and a sealed original that matches the record's seal.
bool holds_proved_package(const MoveServices& services, const PackageMove& move) {
  return platform::is_folder(move.target_dir) && same_contents(move.source_dir, move.target_dir) &&
         vault::open_package_envelope(move.target_dir) &&
         vault::verify_moved_original(services.credential_store, move.target_dir, move.asset.sha256);
}

// Something at the target that an earlier run of a move left when it was killed between placing the
// package and saving the catalogue. Package folders are named by asset id, so the only record that
// could name the target is this asset's, and it names the source: the leftover is taken over when it
// proves to be the asset's package (true), else removed so that the move starts afresh (false). The
// source itself, reached through another path, is neither.
tl::expected<bool, std::string> settle_leftover(const MoveServices& services, const PackageMove& move) {
  if (catalogue::same_path(move.source_dir.full(), move.target_dir.full())) {
    return fail(with_filename(kOtherArchiveHoldsPackage, move.asset.filename));
  }
  if (holds_proved_package(services, move)) return true;
  if (auto removed = platform::remove_tree(move.target_dir); !removed) return fail(removed.error());
  return false;
}

// `placed`: the assets this request already put at their targets; the same id again finds its
// target taken.
tl::expected<MoveKind, std::string> move_one(const MoveServices& services, const PackageMove& move,
                                             const std::unordered_set<std::string_view>& placed) {
  const MovedAsset& asset = move.asset;
  if (catalogue::same_path(move.source_dir.full(), move.target_dir.full())) return MoveKind::skipped;
  if (!platform::is_folder(move.source_dir)) return fail(with_filename(kSealedCopyMissing, asset.filename));
  if (platform::exists(move.target_dir)) {
    if (placed.contains(asset.id)) return fail(with_filename(kOtherArchiveHoldsPackage, asset.filename));
    auto adopted = settle_leftover(services, move);
    if (!adopted) return fail(adopted.error());
    if (*adopted) return MoveKind::adopted;
  }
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
  finished.reserve(plan.size());
  std::unordered_set<std::string_view> placed;
  for (const PackageMove& move : plan) {
    auto kind = move_one(services, move, placed);
    if (!kind) {
      undo_moves(finished);
      return fail(kind.error());
    }
    finished.push_back(FinishedMove{move, *kind});
    placed.insert(move.asset.id);
  }
  return finished;
}

tl::expected<std::vector<Asset>, std::string> move_planned(const MoveServices& request, const Root& root,
                                                           const Planned& planned) {
  // Every package's check needs the wrap key: the store is asked once for the whole request.
  const platform::CredentialStore store = platform::remembering_reads(request.credential_store);
  const MoveServices services{store, request.events};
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
    remove_unused_preview(root, done.move.asset.id, done.move.asset.filename);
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
  const MovedAsset& asset = move.asset;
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
    // A package taken over stays as the earlier run left it.
    if (done->kind == MoveKind::linked || done->kind == MoveKind::copied) {
      (void)platform::remove_tree(done->move.target_dir);
    }
  }
}

tl::expected<std::vector<Asset>, std::string> reassign_moved_assets(const Root& root,
                                                                    const std::vector<FinishedMove>& finished,
                                                                    const Archive& target) {
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return fail(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return fail(index.error());
  std::vector<std::size_t> changed;  // positions in the index, in request order
  {
    const auto positions = positions_by_id(index->assets);
    for (const FinishedMove& done : finished) {
      const auto found = positions.find(done.move.asset.id);
      if (found == positions.end()) continue;
      Asset& asset = index->assets[found->second];
      asset.archive_id = target.id;
      asset.collection_id = target.collection_id;
      changed.push_back(found->second);
    }
  }
  if (auto written = catalogue::write_index(root, *index); !written) return fail(written.error());
  // The index is dropped on return: its changed records are moved out rather than copied.
  std::vector<Asset> moved;
  moved.reserve(changed.size());
  std::unordered_map<std::size_t, std::size_t> taken;  // index position -> its place in `moved`
  for (std::size_t position : changed) {
    if (auto earlier = taken.find(position); earlier != taken.end()) {
      Asset again = moved[earlier->second];
      moved.push_back(std::move(again));
      continue;
    }
    taken.emplace(position, moved.size());
    moved.push_back(std::move(index->assets[position]));
  }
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
