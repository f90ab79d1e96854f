#include "app/start_cleanup.h"

#include "archive/leftovers.h"
#include "backup/phone_import.h"
#include "catalogue/store.h"
#include "platform/folder_hold.h"
#include "platform/process_launcher.h"
#include "vault/export.h"

namespace kv::app {

void clean_up_at_start(platform::Places& places) {
  const auto root = catalogue::archive_root(places);
  if (!root) return;
  archive::remove_leftovers(*root, vault::private_temporary_parent(places.local_app_data()));
  // Plain media of killed phone imports, and the homes of killed helpers (posters, PDF pages).
  const std::string_view shared_prefixes[] = {backup::kPhoneTemporaryPrefix, platform::kChildHomePrefix};
  platform::remove_abandoned_folders(platform::system_temporary_folder(), shared_prefixes);
}

}  // namespace kv::app
