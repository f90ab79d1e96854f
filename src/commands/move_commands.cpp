// The commands that move packages: a whole Archive onto a storage location or back into the Archive
// root (set_archive_storage), onto a folder the user picks (choose_archive_folder_for), and sealed
// assets into another Archive (move_assets_to_archive, with progress) or a collection's first
// Archive (move_assets).
//
// The handlers only decode and encode; the bodies (archive/archive_move.h, archive/asset_move.h)
// run on the blocking-pool thread the frame gives them, with the App's credential store, events,
// dialogs and read allow-list. Records are answered in the compact form of index.json.
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_move.h"
#include "archive/asset_move.h"
#include "catalogue/record_json.h"
#include "commands/command_table.h"

namespace kv::commands {
namespace {

archive::ArchiveMoveServices archive_move_services(App& app) {
  return archive::ArchiveMoveServices{app.credential_store, &app.events};
}

// The records are spent on their text: a move of thousands holds them and their answer once.
Reply assets_reply(tl::expected<std::vector<catalogue::Asset>, std::string> assets) {
  if (!assets) return error_reply(assets.error());
  return JsonText{catalogue::serialize_assets(std::move(*assets))};
}

Reply set_archive_storage(Context& context, std::string archive_id, std::optional<std::string> location_id) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    auto moved = archive::set_archive_storage_task(archive_move_services(context.app), root, archive_id, location_id);
    if (!moved) return error_reply(std::move(moved.error()));
    return JsonText{catalogue::serialize_archive(*moved)};
  });
}

Reply choose_archive_folder_for(Context& context, std::string archive_id) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    auto moved = archive::choose_archive_folder_for_task(archive_move_services(context.app), context.app.dialogs,
                                                         context.app.read_allow_list, root, archive_id);
    if (!moved) return error_reply(std::move(moved.error()));
    if (!*moved) return null_reply();
    return JsonText{catalogue::serialize_archive(**moved)};
  });
}

Reply move_assets(Context& context, std::vector<std::string> asset_ids, std::string collection_id) {
  return on_archive_root(context, [&](const catalogue::Root& root) {
    const archive::MoveServices services{context.app.credential_store, nullptr};
    return assets_reply(archive::move_assets_task(services, root, asset_ids, collection_id));
  });
}

Reply move_assets_to_archive(Context& context, std::vector<std::string> asset_ids, std::string archive_id) {
  return on_archive_root(context, [&](const catalogue::Root& root) {
    const archive::MoveServices services{context.app.credential_store, &context.app.events};
    return assets_reply(archive::move_assets_to_archive_task(services, root, asset_ids, archive_id));
  });
}

}  // namespace

void register_move_commands(CommandTable& table) {
  table.add("set_archive_storage", {"archiveId", "locationId"}, set_archive_storage);
  table.add("choose_archive_folder_for", {"archiveId"}, choose_archive_folder_for);
  table.add("move_assets", {"assetIds", "collectionId"}, move_assets);
  table.add("move_assets_to_archive", {"assetIds", "archiveId"}, move_assets_to_archive);
}

}  // namespace kv::commands
