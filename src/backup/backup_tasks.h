// The bodies of the backup and restore commands: each asks for a folder (which joins the read
// allow-list), finds the Archive root and runs the writer or the restore.
//
// Each body blocks its blocking-pool caller while the dialog is open and while it works; no lock is
// held across the dialog. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "catalogue/access.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "platform/places.h"

namespace kv::backup {

inline constexpr const char* kBackupArchiveTitle = "Backup this Archive";
inline constexpr const char* kBackupPackageTitle = "Backup this package";
inline constexpr const char* kRestoreTitle = "Restore an Archive backup";

// What the bodies use of the application.
struct BackupServices {
  const platform::Dialogs& dialogs;
  catalogue::ReadAllowList& allow;
  const platform::CredentialStore& store;
  platform::Places& places;
};

// The chosen folder's path as text (U+FFFD for bytes that are not UTF-8); nothing when cancelled.
using BackupAnswer = tl::expected<std::optional<std::string>, std::string>;
// The number of restored assets; nothing when cancelled.
using RestoreAnswer = tl::expected<std::optional<std::uint64_t>, std::string>;

BackupAnswer backup_archive_task(const BackupServices& services, const std::string& archive_id);
BackupAnswer backup_archive_collection_task(const BackupServices& services, const std::optional<std::string>& collection_id);
BackupAnswer backup_archive_asset_task(const BackupServices& services, const std::string& asset_id);

RestoreAnswer restore_archive_task(const BackupServices& services, const std::string& archive_id);
RestoreAnswer restore_archive_collection_task(const BackupServices& services);

}  // namespace kv::backup
