/*
 * Runs the folder dialogs behind three choices: the Archive root, the originals folder of one
 * Archive, and a new storage location. Each task asks for the folder first and writes only once a
 * folder has come back, so a cancelled dialog changes no record. The root choice is kept as a path
 * in the app data folder, while an originals folder is a field of the Archive's record in the
 * catalogue index. Only the change to that record takes the catalogue lock, and it does so after
 * the dialog has closed.
 */
#include "archive/folder_choice.h"

#include <algorithm>

#include "catalogue/libraries.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "media/choose.h"
#include "platform/files.h"

namespace kv::archive {
namespace {

namespace fs = std::filesystem;

using PickedFolder = tl::expected<std::optional<fs::path>, std::string>;

// The result has three states, so callers test the outer value before the inner one. A failure
// makes `!picked` true; a cancel gives `!picked` false but `!*picked` true; a choice passes both
// tests and is read as `**picked`.
PickedFolder pick_folder(const FolderChoice& choice, std::string_view title) {
  return media::pick_path(choice.dialogs, choice.allow, true, title);
}

// Returns a copy, because callers drop the index the record came from.
tl::expected<catalogue::Archive, std::string> find_archive(const catalogue::ArchiveIndex& index,
                                                           std::string_view archive_id) {
  auto found = std::find_if(index.archives.begin(), index.archives.end(),
                            [&](const catalogue::Archive& archive) { return archive.id == archive_id; });
  if (found == index.archives.end()) return tl::make_unexpected(std::string(catalogue::kArchiveNotInLibrary));
  return *found;
}

// A cancelled originals dialog answers the Archive as the catalogue holds it.
tl::expected<catalogue::Archive, std::string> unchanged_archive(platform::Places& places, std::string_view archive_id) {
  // Nothing is written here, so the catalogue lock is not taken. A cancel can still end in an
  // error, when the root or index cannot be read or the id is unknown.
  auto root = catalogue::archive_root(places);
  if (!root) return tl::make_unexpected(root.error());
  auto index = catalogue::load_index(*root);
  if (!index) return tl::make_unexpected(index.error());
  return find_archive(*index, archive_id);
}

}  // namespace

tl::expected<std::string, std::string> archive_location_task(platform::Places& places) {
  auto root = catalogue::archive_root(places);
  if (!root) return tl::make_unexpected(root.error());
  return catalogue::path_text(root->folder);
}

// Does not check or create the folder; the caller must have done both.
tl::expected<void, std::string> remember_archive_root(const fs::path& app_data, const fs::path& folder) {
  // A cut-off plain overwrite would leave a path that names no folder, and the program would fall
  // back to the default root without a word.
  return platform::write_file_atomic(app_data / catalogue::kArchiveLocationFileName, catalogue::path_text(folder));
}

tl::expected<std::optional<std::string>, std::string> choose_archive_folder_task(const FolderChoice& choice) {
  auto picked = pick_folder(choice, kChooseArchiveFolderTitle);
  if (!picked) return tl::make_unexpected(picked.error());
  if (!*picked) return std::optional<std::string>();
  const fs::path& folder = **picked;
  auto home = choice.places.home();
  // Checked before anything is created or remembered, so a refused folder leaves the current root
  // in force.
  if (auto dedicated = catalogue::check_dedicated_folder(folder, home); !dedicated) {
    return tl::make_unexpected(dedicated.error());
  }
  // The folder must exist before archive-location.txt names it.
  if (auto created = platform::create_folders(folder); !created) return tl::make_unexpected(created.error());
  auto app_data = catalogue::app_data_dir(choice.places);
  if (!app_data) return tl::make_unexpected(app_data.error());
  if (auto remembered = remember_archive_root(*app_data, folder); !remembered) {
    return tl::make_unexpected(remembered.error());
  }
  // archive-location.txt already names the new root; a catalogue that cannot be loaded there is
  // reported, and the choice stands.
  auto loaded = catalogue::load_index(catalogue::Root{folder, *app_data, home});
  if (!loaded) return tl::make_unexpected(loaded.error());
  return std::optional<std::string>(catalogue::path_text(folder));
}

// An absent `folder` clears the setting and skips the folder check. The id and folder are checked
// before the lock is taken, so a refused request never waits for it.
tl::expected<catalogue::Archive, std::string> set_originals_folder(const catalogue::Root& root,
                                                                   std::string_view archive_id,
                                                                   const std::optional<fs::path>& folder,
                                                                   const std::optional<fs::path>& home) {
  if (!catalogue::is_valid_id(archive_id)) return tl::make_unexpected(std::string(catalogue::kArchiveNotInLibrary));
  if (folder) {
    if (auto dedicated = catalogue::check_dedicated_folder(*folder, home); !dedicated) {
      return tl::make_unexpected(dedicated.error());
    }
  }
  // Held from loading to saving, so that a change made by another holder in between is not
  // overwritten with stale records.
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return tl::make_unexpected(index.error());
  // Searched here rather than through find_archive, whose copy could not be used to change the
  // record inside the index.
  auto archive = std::find_if(index->archives.begin(), index->archives.end(),
                              [&](const catalogue::Archive& candidate) { return candidate.id == archive_id; });
  if (archive == index->archives.end()) return tl::make_unexpected(std::string(catalogue::kArchiveNotInLibrary));
  if (folder) {
    archive->originals_folder = catalogue::path_text(*folder);
  } else {
    archive->originals_folder.reset();
  }
  catalogue::Archive changed = *archive;
  if (auto written = catalogue::write_index(root, *index); !written) return tl::make_unexpected(written.error());
  return changed;
}

tl::expected<catalogue::Archive, std::string> set_archive_originals_folder_task(const FolderChoice& choice,
                                                                                std::string_view archive_id,
                                                                                bool clear) {
  auto home = choice.places.home();
  if (clear) {
    auto root = catalogue::archive_root(choice.places);
    if (!root) return tl::make_unexpected(root.error());
    return set_originals_folder(*root, archive_id, std::nullopt, home);
  }
  auto picked = pick_folder(choice, kChooseOriginalsFolderTitle);
  if (!picked) return tl::make_unexpected(picked.error());
  // The return type has no empty state, so a cancel answers with the current record.
  if (!*picked) return unchanged_archive(choice.places, archive_id);
  // Resolved after the dialog closes, so a root changed while it was open is the one used.
  auto root = catalogue::archive_root(choice.places);
  if (!root) return tl::make_unexpected(root.error());
  return set_originals_folder(*root, archive_id, **picked, home);
}

// Needs only the app data folder: neither the Archive root nor the index is read here, and no
// Archive is pointed at the new location.
tl::expected<std::optional<catalogue::StorageLocationInfo>, std::string> add_storage_location_task(
    const FolderChoice& choice) {
  auto picked = pick_folder(choice, kChooseStorageFolderTitle);
  if (!picked) return tl::make_unexpected(picked.error());
  if (!*picked) return std::optional<catalogue::StorageLocationInfo>();
  auto app_data = catalogue::app_data_dir(choice.places);
  if (!app_data) return tl::make_unexpected(app_data.error());
  auto added = catalogue::add_storage_location_at(*app_data, **picked, choice.places.home());
  if (!added) return tl::make_unexpected(added.error());
  return std::optional<catalogue::StorageLocationInfo>(std::move(*added));
}

}  // namespace kv::archive
