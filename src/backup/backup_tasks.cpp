/*
 * Turns each backup or restore command into one call of run_backup or run_restore, which share the
 * same order: dialog, Archive root, then the work. The first failure ends the run and its text is
 * handed back unchanged. A cancelled dialog is a success with no value, returned before the root
 * is looked up.
 */
#include "backup/backup_tasks.h"

#include <filesystem>

#include "backup/backup_writer.h"
#include "backup/restore.h"
#include "catalogue/libraries.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "media/choose.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;

// The identifier check a body makes before writing; empty when there is none.
struct IdCheck {
  // Borrowed from the task's argument, which outlives the call.
  std::string_view id;
  const char* not_found = nullptr;
};

BackupAnswer run_backup(const BackupServices& services, const char* title, const BackupFilter& filter, IdCheck check) {
  auto chosen = media::pick_path(services.dialogs, services.allow, true, title);
  if (!chosen) return tl::make_unexpected(chosen.error());
  if (!*chosen) return std::nullopt;
  auto root = catalogue::archive_root(services.places);
  if (!root) return tl::make_unexpected(root.error());
  // Runs only after the dialog, so a malformed identifier is reported once a folder is chosen. A
  // well-formed but unknown archive or asset gets the same sentence from write_archive_backup.
  if (check.not_found && !catalogue::is_valid_id(check.id)) return tl::make_unexpected(std::string(check.not_found));
  auto written = write_archive_backup(services.store, *root, **chosen, filter);
  if (!written) return tl::make_unexpected(written.error());
  // The writer's asset count is dropped; the caller gets the folder.
  return catalogue::path_text(**chosen);
}

// `target` goes to the restore as given, with no identifier check here.
RestoreAnswer run_restore(const BackupServices& services, const std::optional<std::string>& target) {
  auto chosen = media::pick_path(services.dialogs, services.allow, true, kRestoreTitle);
  if (!chosen) return tl::make_unexpected(chosen.error());
  if (!*chosen) return std::nullopt;
  auto root = catalogue::archive_root(services.places);
  if (!root) return tl::make_unexpected(root.error());
  auto restored = restore_archive_backup(services.store, *root, **chosen, target);
  if (!restored) return tl::make_unexpected(restored.error());
  return *restored;
}

}  // namespace

BackupAnswer backup_archive_task(const BackupServices& services, const std::string& archive_id) {
  // BackupFilter is filled by position: collection, archive, asset. All three are optional
  // strings, so a swap would still compile.
  return run_backup(services, kBackupArchiveTitle, BackupFilter{std::nullopt, archive_id, std::nullopt},
                    IdCheck{archive_id, catalogue::kArchiveNotInLibrary});
}

BackupAnswer backup_archive_collection_task(const BackupServices& services, const std::optional<std::string>& collection_id) {
  // Without a collection_id the filter is empty and the whole catalogue is backed up.
  return run_backup(services, kBackupArchiveTitle, BackupFilter{collection_id, std::nullopt, std::nullopt}, IdCheck{});
}

BackupAnswer backup_archive_asset_task(const BackupServices& services, const std::string& asset_id) {
  return run_backup(services, kBackupPackageTitle, BackupFilter{std::nullopt, std::nullopt, asset_id},
                    IdCheck{asset_id, catalogue::kPackageNotInArchive});
}

RestoreAnswer restore_archive_task(const BackupServices& services, const std::string& archive_id) {
  return run_restore(services, archive_id);
}

RestoreAnswer restore_archive_collection_task(const BackupServices& services) { return run_restore(services, std::nullopt); }

}  // namespace kv::backup
