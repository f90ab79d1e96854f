// The commands that back up Archives into a chosen folder and restore them: backup_archive,
// backup_archive_collection, backup_archive_asset, restore_archive and restore_archive_collection.
//
// The handlers only decode and encode; the bodies (backup/backup_tasks.h) show the folder dialog and
// do the work on the blocking-pool thread the frame gives them. A cancelled dialog answers null.
#include <cstdint>
#include <optional>
#include <string>

#include "backup/backup_tasks.h"
#include "commands/command_table.h"

namespace kv::commands {
namespace {

backup::BackupServices backup_services(Context& context) {
  return backup::BackupServices{context.app.dialogs, context.app.read_allow_list, context.app.credential_store,
                                context.places};
}

Reply folder_reply(const backup::BackupAnswer& answer) {
  if (!answer) return error_reply(answer.error());
  if (!*answer) return null_reply();
  return string_reply(**answer);
}

Reply count_reply(const backup::RestoreAnswer& answer) {
  if (!answer) return error_reply(answer.error());
  if (!*answer) return null_reply();
  return JsonText{std::to_string(**answer)};
}

}  // namespace

void register_backup_commands(CommandTable& table) {
  table.add("backup_archive", {"archiveId"}, [](Context& context, std::string archive_id) {
    return folder_reply(backup::backup_archive_task(backup_services(context), archive_id));
  });
  table.add("backup_archive_collection", {"collectionId"}, [](Context& context, std::optional<std::string> collection_id) {
    return folder_reply(backup::backup_archive_collection_task(backup_services(context), collection_id));
  });
  table.add("backup_archive_asset", {"assetId"}, [](Context& context, std::string asset_id) {
    return folder_reply(backup::backup_archive_asset_task(backup_services(context), asset_id));
  });
  table.add("restore_archive", {"archiveId"}, [](Context& context, std::string archive_id) {
    return count_reply(backup::restore_archive_task(backup_services(context), archive_id));
  });
  table.add("restore_archive_collection", [](Context& context) {
    return count_reply(backup::restore_archive_collection_task(backup_services(context)));
  });
}

}  // namespace kv::commands
