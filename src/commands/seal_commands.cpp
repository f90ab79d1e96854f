// The commands that seal a chosen file and list the catalogue: seal_media_file and
// list_local_archive.
//
// The handlers only decode and encode; the bodies (vault/seal.h, archive/listing.h) run on the
// blocking-pool thread the frame gives them, with the App's credential store and read allow-list.
// Records are answered in the compact form of index.json.
#include <cstdint>
#include <optional>
#include <string>

#include "archive/listing.h"
#include "catalogue/record_json.h"
#include "commands/command_table.h"
#include "vault/seal.h"

namespace kv::commands {
namespace {

vault::SealServices seal_services(App& app) { return vault::SealServices{app.credential_store, app.posters, {}}; }

Reply seal_media_file(Context& context, std::string path, std::string collection_id, std::string collection_name,
                      std::optional<std::string> archive_id, std::optional<std::uint32_t> width,
                      std::optional<std::uint32_t> height, std::optional<double> duration_seconds) {
  const vault::PageMeasures measures{width, height, duration_seconds};
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    auto asset = vault::seal_media_file_task(context.app.read_allow_list, seal_services(context.app), root, path,
                                             collection_id, collection_name, archive_id, measures);
    if (!asset) return error_reply(std::move(asset.error()));
    return JsonText{catalogue::serialize_asset(*asset)};
  });
}

Reply list_local_archive(Context& context) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    auto listed = archive::list_local_archive_task(seal_services(context.app), root);
    if (!listed) return error_reply(std::move(listed.error()));
    JsonText answer{catalogue::to_compact_json(listed->index)};
    catalogue::keep_index(root, std::move(*listed));
    return answer;
  });
}

}  // namespace

void register_seal_commands(CommandTable& table) {
  table.add("seal_media_file",
            {"path", "collectionId", "collectionName", "archiveId", "width", "height", "durationSeconds"},
            seal_media_file);
  table.add("list_local_archive", list_local_archive);
}

}  // namespace kv::commands
