#include "archive/listing.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include "archive/leftovers.h"
#include "catalogue/store.h"
#include "catalogue/package_move_lock.h"
#include "platform/files.h"
#include "platform/folder_hold.h"
#include "vault/original.h"
#include "vault/welcome_samples.h"

namespace kv::archive {
namespace {

using catalogue::Archive;
using catalogue::ArchiveIndex;
using catalogue::Root;
using platform::Beneath;

// What the program made in one asset's preview folder: all of a marked one; in one without the mark,
// the copy named `copy_name` (when the asset is known) and the partial files, then the folder when
// nothing is left in it.
void remove_own_preview(const Beneath& folder, const std::string* copy_name) {
  if (platform::is_regular_file(folder / catalogue::kPreviewFolderMark)) {
    (void)platform::remove_tree(folder);
    return;
  }
  auto inside = platform::list_folder(folder);
  if (!inside) return;
  for (const std::string& file : *inside) {
    const bool ours = is_own_partial_name(file) || (copy_name && file == *copy_name);
    if (ours && platform::is_regular_file(folder / file)) (void)platform::remove_file(folder / file);
  }
  (void)platform::remove_empty_folder(folder);
}

// Every asset folder of the cache that nothing holds: a copy a player serves, or one being made, stays.
void clear_preview_folder(const Beneath& folder, const std::map<std::string, std::string, std::less<>>& copies) {
  auto names = platform::list_folder(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_uuid_name(name) || !platform::is_folder(folder / name)) continue;
    const auto copy = copies.find(name);
    platform::with_folder_unheld(folder / name, [&](const platform::FileHandle&) {
      remove_own_preview(folder / name, copy == copies.end() ? nullptr : &copy->second);
    });
  }
  // Never the whole tree: an asset folder may have been made and held since it was listed.
  (void)platform::remove_empty_folder(folder);
}

// Upkeep that writes into package folders holds the package-move lock shared, so that no move copies
// a package it is changing; it only tries the lock, and while a move runs it is left to a later
// listing, which answers without waiting for the move.
bool no_move_running(const Root& root, std::optional<catalogue::PackageMoveLock>& held) {
  auto taken = catalogue::try_package_move_lock_shared(root);
  if (!taken || !*taken) return false;
  held = std::move(*taken);
  return true;
}

// SEAL_LOCK is taken per asset, so a seal waits for at most one migration, not for the whole list.
// The package-move lock is held once for the whole list.
void migrate_plain_originals(const vault::SealServices& services, const Root& root, const ArchiveIndex& index) {
  std::optional<catalogue::PackageMoveLock> no_move;
  if (!no_move_running(root, no_move)) return;
  catalogue::PackageFolders folders(root, index.archives);
  for (const catalogue::Asset& asset : index.assets) {
    auto folder = folders.package_dir(asset);
    if (!folder) continue;
    std::scoped_lock lock(vault::SEAL_LOCK);
    (void)vault::migrate_plain_original(services.credential_store, *folder, asset);
  }
}

// Writes `bytes` to `place` unless something (a file, a link, anything) already has that name; the
// picture appears whole or not at all.
void write_if_missing(const Beneath& place, std::span<const std::uint8_t> bytes) {
  if (!platform::exists(place)) (void)platform::write_file_atomic(place, bytes);
}

// The first Archive named exactly "Welcome" when no asset is in it.
const Archive* empty_welcome_archive(const ArchiveIndex& index) {
  auto welcome = std::find_if(index.archives.begin(), index.archives.end(),
                              [](const Archive& archive) { return archive.name == kWelcomeArchiveName; });
  if (welcome == index.archives.end()) return nullptr;
  const bool used = std::any_of(index.assets.begin(), index.assets.end(),
                                [&](const catalogue::Asset& asset) { return asset.archive_id == welcome->id; });
  return used ? nullptr : &*welcome;
}

}  // namespace

void clear_preview_caches(const Root& root, const ArchiveIndex* index) {
  std::map<std::string, std::string, std::less<>> copies;  // asset id -> its preview copy's name
  if (index) {
    for (const catalogue::Asset& asset : index->assets) copies.emplace(asset.id, vault::single_file_name(asset.filename));
  }
  clear_preview_folder(root.beneath(catalogue::kPreviewFolder), copies);
  clear_preview_folder(root.beneath(catalogue::kHiddenPreviewFolder), copies);
}

void remove_unused_preview(const Root& root, const std::string& asset_id, const std::string& filename) {
  if (!is_uuid_name(asset_id)) return;
  const std::string copy_name = vault::single_file_name(filename);
  for (const char* cache : {catalogue::kPreviewFolder, catalogue::kHiddenPreviewFolder}) {
    const Beneath folder = root.beneath(cache) / asset_id;
    platform::with_folder_unheld(folder, [&](const platform::FileHandle&) { remove_own_preview(folder, &copy_name); });
  }
}

void seed_welcome_sample(const vault::SealServices& services, const Root& root, catalogue::LoadedIndex& loaded) {
  std::scoped_lock lock(WELCOME_LOCK);
  // Only a Welcome Archive that looked empty is loaded again, and only with no move running: the
  // package-move lock held here keeps any move from starting, so the load waits for short holders
  // of the catalogue lock, never for a move's copy.
  if (empty_welcome_archive(loaded.index) == nullptr) return;
  std::optional<catalogue::PackageMoveLock> no_move;
  if (!no_move_running(root, no_move)) return;
  // Loaded inside WELCOME_LOCK: a listing that waited for it sees the sample the other one sealed.
  if (!catalogue::load_index(root, loaded)) return;
  const Archive* welcome = empty_welcome_archive(loaded.index);
  if (welcome == nullptr) return;

  const Beneath samples = root.beneath(catalogue::kSamplesFolder);
  if (!platform::open_folder(samples, true)) return;
  write_if_missing(samples / vault::kWelcomeOriginalFile, vault::welcome_original_jpeg());
  write_if_missing(samples / vault::kWelcomeAlteredFile, vault::welcome_altered_jpeg());
  (void)vault::seal_into_archive(services, root, (samples / vault::kWelcomeOriginalFile).full(), welcome->id,
                                 vault::PageMeasures{}, std::string(vault::kWelcomeSampleOrigin));
}

tl::expected<catalogue::LoadedIndex, std::string> list_local_archive_task(const vault::SealServices& services,
                                                                          const Root& root) {
  // One catalogue carried through the three loads: a load that finds index.json byte for byte as
  // the previous one read it keeps that catalogue instead of parsing the same text again. No load
  // waits for a holder of the catalogue lock: the listing then answers with index.json as it stands.
  catalogue::LoadedIndex loaded;
  auto first = catalogue::load_index_unless_busy(root, loaded);
  // The caches go whatever the load gave; without the catalogue only partial files are known as ours.
  clear_preview_caches(root, first ? &loaded.index : nullptr);
  if (!first) return tl::make_unexpected(first.error());
  migrate_plain_originals(services, root, loaded.index);
  seed_welcome_sample(services, root, loaded);
  if (auto last = catalogue::load_index_unless_busy(root, loaded); !last) return tl::make_unexpected(last.error());
  return loaded;
}

}  // namespace kv::archive
