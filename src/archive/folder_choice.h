// The folders the user chooses for the catalogue and its Archives: the Archive root (remembered in
// archive-location.txt), an Archive's originals folder, and storage locations added through the
// folder dialog.
//
// Each body that shows a dialog blocks its blocking-pool caller until the user answers and holds no
// lock meanwhile. archive-location.txt is replaced atomically without a lock: the last choice wins
// whole. set_originals_folder holds the catalogue lock from its load to its save. Safe from any
// thread; the dialogs and the allow-list guard themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "catalogue/access.h"
#include "catalogue/layout.h"
#include "catalogue/locations.h"
#include "catalogue/records.h"
#include "platform/dialogs.h"
#include "platform/places.h"

namespace kv::archive {

inline constexpr const char* kChooseArchiveFolderTitle = "Choose an Archive folder";
inline constexpr const char* kChooseOriginalsFolderTitle = "Originals stay in this folder";
inline constexpr const char* kChooseStorageFolderTitle = "Choose a drive or folder for Archive packages";

// The services a folder choice works with.
struct FolderChoice {
  const platform::Dialogs& dialogs;
  catalogue::ReadAllowList& allow;
  platform::Places& places;
};

// The body of archive_location: the Archive root of this command as text.
tl::expected<std::string, std::string> archive_location_task(platform::Places& places);

// Writes `folder`'s text, with no line end, as the whole of app_data/archive-location.txt,
// atomically: a reader (or a crash) sees the previous choice or this one, never a part.
tl::expected<void, std::string> remember_archive_root(const std::filesystem::path& app_data,
                                                      const std::filesystem::path& folder);

// The body of choose_archive_folder: a dedicated folder chosen in the dialog becomes the Archive
// root (remembered, then its catalogue loaded, created when it has none); its text as the dialog
// gave it, or none when cancelled. Nothing of the previous root is touched.
tl::expected<std::optional<std::string>, std::string> choose_archive_folder_task(const FolderChoice& choice);

// Sets (a dedicated `folder`) or, with none, clears the originals folder of the Archive `archive_id`
// in `root`'s catalogue under the catalogue lock, and returns the changed Archive. The folder is kept
// as given, not made canonical. Errors: kArchiveNotInLibrary for a malformed or unknown id, the
// dedicated-folder rule's errors, the catalogue's load and write texts.
tl::expected<catalogue::Archive, std::string> set_originals_folder(const catalogue::Root& root,
                                                                   std::string_view archive_id,
                                                                   const std::optional<std::filesystem::path>& folder,
                                                                   const std::optional<std::filesystem::path>& home);

// The body of set_archive_originals_folder: with `clear`, the folder is removed without a dialog;
// otherwise the dialog's choice is set, and a cancel answers the Archive unchanged.
tl::expected<catalogue::Archive, std::string> set_archive_originals_folder_task(const FolderChoice& choice,
                                                                                std::string_view archive_id,
                                                                                bool clear);

// The body of add_storage_location: the folder chosen in the dialog registered
// (add_storage_location_at); none when cancelled.
tl::expected<std::optional<catalogue::StorageLocationInfo>, std::string> add_storage_location_task(
    const FolderChoice& choice);

}  // namespace kv::archive
