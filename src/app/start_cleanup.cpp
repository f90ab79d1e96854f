#include "app/start_cleanup.h"

#include "archive/leftovers.h"
#include "catalogue/store.h"
#include "vault/export.h"

namespace kv::app {

void clean_up_at_start(platform::Places& places) {
  const auto root = catalogue::archive_root(places);
  if (!root) return;
  archive::remove_leftovers(*root, vault::private_temporary_parent(places.local_app_data()));
}

}  // namespace kv::app
