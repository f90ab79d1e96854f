// The commands through which the pages get real posters, previews of sealed originals and the PDFs
// they compose saved: refresh_video_posters, open_original_preview, save_cover_sheet and
// save_certificate_pdf.
//
// The handlers only decode and encode; the bodies (archive/poster_refresh.h, archive/original_preview.h,
// archive/saved_pdfs.h) run on the blocking-pool thread the frame runs them on.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/original_preview.h"
#include "archive/poster_refresh.h"
#include "archive/saved_pdfs.h"
#include "commands/command_table.h"
#include "media/playback.h"

namespace kv::commands {
namespace {

using Bytes = std::vector<std::uint8_t>;

Reply refresh_video_posters(Context& context) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    const archive::PosterRefreshServices services{context.app.credential_store, context.app.posters};
    auto count = archive::refresh_video_posters_task(services, root);
    if (!count) return error_reply(count.error());
    return json_reply(nlohmann::json(*count));
  });
}

Reply open_original_preview(Context& context, std::string asset_id) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    const std::uint16_t port = context.settings.playback_port;
    auto url = archive::open_original_preview_task(
        context.app.credential_store, root, asset_id,
        [port](const std::filesystem::path& file, platform::SharedFolderHold hold) {
          return media::register_playback(file, port, std::move(hold));
        });
    if (!url) return error_reply(url.error());
    return string_reply(*url);
  });
}

Reply save_cover_sheet(Context& context, Bytes bytes) {
  auto saved = archive::save_cover_sheet_task(last_kvxproof(context.app.last_kvxproof), bytes);
  if (!saved) return error_reply(saved.error());
  return string_reply(*saved);
}

Reply save_certificate_pdf(Context& context, Bytes bytes, std::string default_name) {
  auto saved = archive::save_certificate_pdf_task(context.app.dialogs, bytes, default_name);
  if (!saved) return error_reply(saved.error());
  if (!*saved) return null_reply();
  return string_reply(**saved);
}

}  // namespace

void register_poster_commands(CommandTable& table) {
  table.add("refresh_video_posters", refresh_video_posters);
  table.add("open_original_preview", {"assetId"}, open_original_preview);
  table.add("save_cover_sheet", {"bytes"}, save_cover_sheet);
  table.add("save_certificate_pdf", {"bytes", "defaultName"}, save_certificate_pdf);
}

}  // namespace kv::commands
