#include "archive/asset_move.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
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
#include "platform/ordered_work.h"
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
  // Sources share a few "assets" folders: each is compared once, as a comparison walks every parent.
  std::set<fs::path> source_folders;
  for (const PackageMove& move : plan) source_folders.insert(move.source_dir.parent().full());
  return std::any_of(source_folders.begin(), source_folders.end(),
                     [&](const fs::path& folder) { return platform::folders_overlap(target_assets, folder); });
}

// The plan against the index just loaded under the catalogue lock.
tl::expected<std::vector<PackageMove>, std::string> plan_moves(const Root& root, const ArchiveIndex& index,
                                                               const Archive& target,
                                                               const std::vector<std::string>& asset_ids) {
  auto archive_dir = catalogue::archive_folder(root, &target);
  if (!archive_dir) return fail(archive_dir.error());
  const Beneath assets = *archive_dir / catalogue::kAssetsFolderName;
  const auto positions = positions_by_id(index.assets);
  catalogue::PackageFolders sources(root, index.archives);
  std::vector<PackageMove> plan;
  plan.reserve(asset_ids.size());
  for (const std::string& id : asset_ids) {
    const auto found = catalogue::is_valid_id(id) ? positions.find(id) : positions.end();
    if (found == positions.end()) return fail(catalogue::kPackageNotInArchive);
    const Asset& asset = index.assets[found->second];
    auto source = sources.package_dir(asset);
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
  if (auto renamed = platform::rename_beneath(temp_dir, move.target_dir, false, false); !renamed) {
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

Beneath temp_dir_of(const PackageMove& move) { return move.target_dir.parent() / ("." + move.asset.id + ".moving"); }

// Copies the package into its temporary folder, reporting "copying" per the 8 MiB rule, then
// "checking" once the copy is whole.
tl::expected<void, std::string> copy_for_move(const MoveServices& services, const PackageMove& move,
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
  return {};
}

// Proves copies in their temporary folders: each envelope opens, and each sealed original matches
// its seal (their keys derived side by side). Results in order.
std::vector<tl::expected<void, std::string>> prove_copies(const MoveServices& services,
                                                          std::span<const PackageMove* const> moves,
                                                          std::span<const Beneath> temp_dirs) {
  std::vector<tl::expected<void, std::string>> proved(moves.size());
  std::vector<vault::MovedOriginal> originals;
  std::vector<std::size_t> opened;
  for (std::size_t k = 0; k < moves.size(); ++k) {
    if (!vault::open_package_envelope(temp_dirs[k])) {
      proved[k] = fail(with_filename(kCopiedPackageNotOpened, moves[k]->asset.filename));
      continue;
    }
    originals.push_back(vault::MovedOriginal{temp_dirs[k], moves[k]->asset.sha256});
    opened.push_back(k);
  }
  auto verified = vault::verify_moved_originals(services.credential_store, originals);
  for (std::size_t o = 0; o < opened.size(); ++o) proved[opened[o]] = std::move(verified[o]);
  return proved;
}

// The proved copy renamed into place, never replacing anything.
tl::expected<void, std::string> place_copy(const PackageMove& move, const Beneath& temp_dir) {
  if (auto renamed = platform::rename_beneath(temp_dir, move.target_dir, false, false); !renamed) {
    return fail(renamed.error());
  }
  return {};
}

// The first steps of one planned move: done already (skipped, taken over or hard-linked into
// place), or nothing (copied into its temporary folder, to be proved and placed), or the failure.
tl::expected<std::optional<MoveKind>, std::string> start_move(const MoveServices& services, const PackageMove& move) {
  const MovedAsset& asset = move.asset;
  if (catalogue::same_path(move.source_dir.full(), move.target_dir.full())) return MoveKind::skipped;
  if (!platform::is_folder(move.source_dir)) return fail(with_filename(kSealedCopyMissing, asset.filename));
  if (platform::exists(move.target_dir)) {
    auto adopted = settle_leftover(services, move);
    if (!adopted) return fail(adopted.error());
    if (*adopted) return MoveKind::adopted;
  }
  if (auto made = platform::open_folder(move.target_dir.parent(), true); !made) return fail(made.error());

  const Beneath temp_dir = temp_dir_of(move);
  (void)platform::remove_tree(temp_dir);
  auto linked = move_package_by_links(move, temp_dir);
  if (!linked) return fail(linked.error());
  if (*linked) return MoveKind::linked;
  if (auto copied = copy_for_move(services, move, temp_dir); !copied) {
    (void)platform::remove_tree(temp_dir);
    return fail(copied.error());
  }
  return std::optional<MoveKind>();
}

// An id the request already moved once: its target is taken by that first move (which, coming
// earlier, has succeeded by the time this result is taken), so it is not touched here.
tl::expected<MoveKind, std::string> move_again(const PackageMove& move) {
  if (catalogue::same_path(move.source_dir.full(), move.target_dir.full())) return MoveKind::skipped;
  if (!platform::is_folder(move.source_dir)) return fail(with_filename(kSealedCopyMissing, move.asset.filename));
  return fail(with_filename(kOtherArchiveHoldsPackage, move.asset.filename));
}

// For each planned move, whether its asset id came earlier in the plan.
std::vector<char> repeated_ids(const std::vector<PackageMove>& plan) {
  std::vector<char> repeated(plan.size());
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < plan.size(); ++i) repeated[i] = !seen.insert(plan[i].asset.id).second;
  return repeated;
}

bool placed_anything(MoveKind kind) { return kind == MoveKind::linked || kind == MoveKind::copied; }

using Moved = tl::expected<MoveKind, std::string>;

// One move of a group: its result, and the events it sent, for the calling thread to send in order.
struct MoveOutcome {
  std::vector<platform::RecordedEvent> events;
  Moved result;
};

using GroupWork = platform::OrderedWork<std::vector<MoveOutcome>, platform::RecordedEvent>;

// Events that go to `sink`.
platform::Events events_into(std::function<void(platform::RecordedEvent)> sink) {
  return platform::Events{[sink = std::move(sink)](const std::string& name, const platform::EventPayload& payload) {
    sink(platform::RecordedEvent{name, payload});
  }};
}

// A group of planned moves on one worker: each started, then the copies proved together and placed.
// A lone move's events are posted as they happen; a group's wait in its outcomes, as events of moves
// after a failure must not be sent.
std::vector<MoveOutcome> move_group(const MoveServices& services, std::span<const PackageMove> group,
                                    std::span<const char> repeated, const GroupWork::Post& post) {
  std::vector<MoveOutcome> outcomes(group.size());
  std::vector<const PackageMove*> copies;
  std::vector<Beneath> temp_dirs;
  std::vector<std::size_t> copied_at;
  for (std::size_t k = 0; k < group.size(); ++k) {
    if (repeated[k]) {
      outcomes[k].result = move_again(group[k]);
      continue;
    }
    std::vector<platform::RecordedEvent>& kept = outcomes[k].events;
    const platform::Events sent = group.size() == 1 ? events_into(post)
                                                    : events_into([&kept](platform::RecordedEvent e) { kept.push_back(std::move(e)); });
    auto started = start_move(MoveServices{services.credential_store, services.events ? &sent : nullptr}, group[k]);
    if (!started) {
      outcomes[k].result = fail(started.error());
    } else if (*started) {
      outcomes[k].result = **started;
    } else {
      copies.push_back(&group[k]);
      temp_dirs.push_back(temp_dir_of(group[k]));
      copied_at.push_back(k);
    }
  }
  auto proved = prove_copies(services, copies, temp_dirs);
  for (std::size_t c = 0; c < copies.size(); ++c) {
    auto placed = proved[c] ? place_copy(*copies[c], temp_dirs[c]) : proved[c];
    if (!placed) (void)platform::remove_tree(temp_dirs[c]);
    outcomes[copied_at[c]].result = placed ? Moved(MoveKind::copied) : Moved(fail(placed.error()));
  }
  return outcomes;
}

// Groups of packages copy and prove on workers (a proof's time is nearly all key derivation, which
// the lanes share within a group); the results, their events and the first failure come in the
// plan's order on this thread, as if one move came after the other. A failure also waits for the
// moves already started and undoes those that placed their package.
tl::expected<std::vector<FinishedMove>, std::string> run_moves(const MoveServices& services,
                                                               const std::vector<PackageMove>& plan) {
  const std::vector<char> repeated = repeated_ids(plan);
  std::vector<std::uint64_t> sizes;
  for (const PackageMove& move : plan) sizes.push_back(folder_size(move.source_dir));
  const unsigned workers = platform::bounded_worker_count();
  const std::vector<PackageGroup> groups = proof_groups(sizes, workers);
  const std::span<const PackageMove> moves(plan);
  GroupWork moving(
      groups.size(),
      [&](std::size_t g, const GroupWork::Post& post) {
        return move_group(services, moves.subspan(groups[g].first, groups[g].count),
                          std::span(repeated).subspan(groups[g].first, groups[g].count), post);
      },
      workers);
  const auto send = [&](platform::RecordedEvent& event) {
    if (services.events) platform::emit_event(*services.events, event.name, event.payload);
  };
  std::vector<FinishedMove> finished;
  finished.reserve(plan.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<MoveOutcome> outcomes = moving.take(g, send);
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      for (platform::RecordedEvent& event : outcomes[k].events) send(event);
      const PackageMove& move = plan[groups[g].first + k];
      if (outcomes[k].result) {
        finished.push_back(FinishedMove{move, *outcomes[k].result});
        continue;
      }
      // What the rest of this group and the groups started after it placed goes too.
      for (std::size_t later = k + 1; later < outcomes.size(); ++later) {
        const Moved& placed = outcomes[later].result;
        if (placed && placed_anything(*placed)) finished.push_back(FinishedMove{plan[groups[g].first + later], *placed});
      }
      const std::size_t started = moving.stop();
      for (std::size_t next = g + 1; next < started; ++next) {
        std::vector<MoveOutcome> under_way = moving.take(next);
        for (std::size_t j = 0; j < under_way.size(); ++j) {
          const Moved& placed = under_way[j].result;
          if (placed && placed_anything(*placed)) finished.push_back(FinishedMove{plan[groups[next].first + j], *placed});
        }
      }
      undo_moves(finished);
      return fail(outcomes[k].result.error());
    }
  }
  return finished;
}

// Makes the packages placed at their targets durable with one flush of the target's file system,
// before the catalogue names any of them.
tl::expected<void, std::string> flush_placed(const std::vector<FinishedMove>& finished) {
  for (const FinishedMove& done : finished) {
    if (done.kind != MoveKind::skipped) return flush_copies(done.move.target_dir.parent());
  }
  return {};
}

tl::expected<std::vector<Asset>, std::string> move_planned(const MoveServices& request, const Root& root,
                                                           const Planned& planned) {
  // Every package's check needs the wrap key: the store is asked once for the whole request.
  const platform::CredentialStore store = platform::remembering_reads(request.credential_store);
  const MoveServices services{store, request.events};
  auto finished = run_moves(services, planned.plan);
  if (!finished) return fail(finished.error());
  if (auto flushed = flush_placed(*finished); !flushed) {
    undo_moves(*finished);
    return fail(flushed.error());
  }
  auto moved = reassign_moved_assets(root, *finished, planned.target);
  if (!moved) {
    undo_moves(*finished);
    return fail(moved.error());
  }
  std::vector<Beneath> sources;
  for (const FinishedMove& done : *finished) {
    if (done.kind != MoveKind::skipped) sources.push_back(done.move.source_dir);
  }
  remove_folders(sources);
  for (const FinishedMove& done : *finished) {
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
  if (auto copied = copy_for_move(services, move, temp_dir); !copied) return copied;
  const PackageMove* const one[] = {&move};
  const Beneath temp_dirs[] = {temp_dir};
  if (auto proved = std::move(prove_copies(services, one, temp_dirs).front()); !proved) return proved;
  return place_copy(move, temp_dir);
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
