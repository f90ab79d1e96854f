// The commands that bring outside proofs into the catalogue: import_browser_backup (the pages' own
// backup zip), and the phone transfer sequence pick_phone_transfer, import_phone_transfer and
// remove_transfer_files on the application's TransferState.
//
// The handlers only decode and encode; the bodies (backup/browser_import.h, phone_manifest.h,
// phone_import.h) show the dialogs and do the work on the blocking-pool thread the frame gives them.
#include <cstdint>
#include <optional>
#include <string>

#include "backup/browser_import.h"
#include "backup/phone_import.h"
#include "backup/phone_manifest.h"
#include "commands/command_table.h"

namespace kv::commands {
namespace {

template <typename Answer>
Reply optional_count_reply(const Answer& answer) {
  if (!answer) return error_reply(answer.error());
  if (!*answer) return null_reply();
  return JsonText{std::to_string(**answer)};
}

backup::PhoneImportServices phone_import_services(Context& context) {
  return backup::PhoneImportServices{context.app.transfer_state, context.app.events, context.app.credential_store,
                                     context.app.posters, context.places};
}

}  // namespace

void register_import_commands(CommandTable& table) {
  table.add("import_browser_backup", [](Context& context) {
    return optional_count_reply(backup::import_browser_backup_task(
        backup::BrowserImportServices{context.app.dialogs, context.app.credential_store, context.places}));
  });
  table.add("pick_phone_transfer", [](Context& context) {
    return optional_count_reply(backup::pick_phone_transfer_task(backup::PhoneTransferServices{
        context.app.dialogs, context.app.read_allow_list, context.app.transfer_state, context.places}));
  });
  table.add("import_phone_transfer", [](Context& context) -> Reply {
    auto result = backup::import_phone_transfer_task(phone_import_services(context));
    if (!result) return error_reply(result.error());
    return json_reply(backup::phone_import_result_json(*result));
  });
  table.add("remove_transfer_files", [](Context& context) -> Reply {
    auto removed = backup::remove_transfer_files_task(context.app.transfer_state);
    if (!removed) return error_reply(removed.error());
    return JsonText{std::to_string(*removed)};
  });
}

}  // namespace kv::commands
