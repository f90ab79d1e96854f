// The commands through which the pages choose and inspect media files: select_media_many (the seal
// queue's multi-file dialog), select_media, choose_suspect and inspect_media.
//
// The handlers only decode and encode; the bodies (catalogue/access_roots.h, media/choose.h) do the
// dialog and file work on the blocking-pool thread the frame runs them on.
#include <nlohmann/json.hpp>

#include "catalogue/access_roots.h"
#include "commands/command_table.h"
#include "media/choose.h"

namespace kv::commands {
namespace {

// A chosen file's description, or null when the dialog was cancelled.
Reply media_info_reply(const tl::expected<std::optional<media::MediaInfo>, std::string>& chosen) {
  if (!chosen) return error_reply(chosen.error());
  if (!*chosen) return null_reply();
  return JsonText{media::serialize_media_info(**chosen)};
}

Reply select_media_many(Context& context) {
  auto chosen = catalogue::select_media_many_task(context.app.dialogs, context.app.read_allow_list);
  if (!chosen) return error_reply(chosen.error());
  return json_reply(nlohmann::json(*chosen));
}

Reply select_media(Context& context) {
  return media_info_reply(media::select_media_task(context.app.dialogs, context.app.read_allow_list));
}

Reply choose_suspect(Context& context) {
  return media_info_reply(media::choose_suspect_task(context.app.dialogs, context.app.read_allow_list));
}

Reply inspect_media(Context& context, std::string path) {
  return on_read_roots(context, [&](const std::vector<std::filesystem::path>& roots) -> Reply {
    auto info = media::inspect_media_task(context.app.read_allow_list, std::filesystem::path(path), roots);
    if (!info) return error_reply(info.error());
    return JsonText{media::serialize_media_info(*info)};
  });
}

}  // namespace

void register_media_commands(CommandTable& table) {
  table.add("select_media_many", select_media_many);
  table.add("select_media", select_media);
  table.add("choose_suspect", choose_suspect);
  table.add("inspect_media", {"path"}, inspect_media);
}

}  // namespace kv::commands
