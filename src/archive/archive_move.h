// Moving a whole Archive: onto a registered storage location (set_archive_storage), onto a folder
// the user picks, which is registered first (choose_archive_folder_for), or back into the Archive
// root. Every package is copied to "KestrelVault Archive/assets/<id>" in the new place (or the
// root's "assets"), flushed and proved (the envelope opens, the sealed original matches its seal);
// only then is the Archive record re-pointed and index.json saved, and only after that are the old
// package folders removed. A process killed at any instant leaves the record naming whole packages;
// running the same move again completes it (copies over what an earlier run left).
//
// Thread-safety: the package-move lock (exclusive, outermost) and the catalogue lock are held from
// loading the index to the final event, so no seal, import or other catalogue change lands in the
// middle. Neither is held across the folder dialog or the registration of the location. Events go
// out from the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "catalogue/access.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "platform/events.h"

namespace kv::archive {

inline constexpr const char* kArchiveMoveProgressEvent = "archive-move-progress";
inline constexpr const char* kChooseArchiveFolderTitle = "Choose a folder for this Archive";

// The payload of "archive-move-progress", keys in this order.
struct ArchiveMoveProgress {
  std::string archive_id;  // "archiveId"
  std::string name;        // "name"
  std::string filename;    // "filename"; empty in the final event
  std::string step;        // "step": "copying", "checking" or "done"
  std::uint32_t done;      // "done": packages finished
  std::uint32_t total;     // "total": packages to move
};

// What an Archive move needs of the platform.
struct ArchiveMoveServices {
  const platform::CredentialStore& credential_store;
  const platform::Events* events = nullptr;
};

// Body of set_archive_storage: onto the storage location `location_id`, or into the Archive root
// when it is absent or empty. Errors: "That storage location is not on this computer.", the drive
// check's sentences, and those of move_archive.
tl::expected<catalogue::Archive, std::string> set_archive_storage_task(const ArchiveMoveServices& services,
                                                                       const catalogue::Root& root,
                                                                       const std::string& archive_id,
                                                                       const std::optional<std::string>& location_id);

// Body of choose_archive_folder_for: the folder dialog, the chosen folder admitted for reading and
// registered as a storage location (it stays registered whatever follows), then move_archive onto
// it. None when the user cancels.
tl::expected<std::optional<catalogue::Archive>, std::string> choose_archive_folder_for_task(
    const ArchiveMoveServices& services, const platform::Dialogs& dialogs, catalogue::ReadAllowList& allow,
    const catalogue::Root& root, const std::string& archive_id);

// Moves the Archive's packages to `dest_dir`/"KestrelVault Archive" (with its location's id), or to
// the Archive root when both are absent, and returns the re-pointed record. A place that is the old
// one (links resolved) changes the record only and sends no event. A new "assets" folder inside or
// around the old one, or inside any Archive's "assets" folder, is refused ("The Archive folder is
// not valid.") before anything is copied.
tl::expected<catalogue::Archive, std::string> move_archive(const ArchiveMoveServices& services,
                                                           const catalogue::Root& root, const std::string& archive_id,
                                                           const std::optional<std::string>& location_id,
                                                           const std::optional<std::filesystem::path>& dest_dir);

// Sends "archive-move-progress"; nothing without a sender.
void emit_archive_move_progress(const platform::Events* events, const ArchiveMoveProgress& payload);

}  // namespace kv::archive
