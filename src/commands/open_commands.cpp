// The commands that open and compare sealed originals, and the update check: open_sealed_file,
// compare_with_original and desktop_latest. The handlers decode and encode; the bodies
// (vault/open_compare.h, vault/update_check.h) run on the blocking-pool thread the frame gives them,
// with the App's opener, credential store, read allow-list and HTTPS client, and the local player on
// the port of the settings.
#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "media/playback.h"
#include "vault/open_compare.h"
#include "vault/update_check.h"

namespace kv::commands {
namespace {

using OrderedJson = nlohmann::ordered_json;

// {"match", "expected", "actual", "originalOk", "originalSha256", "expectedSize", "actualSize",
// "firstDiff", "originalPreview", "suspectPreview", "filename", "suspectName", "mediaKind", "mimeType",
// "sealedAt", "sealStatus", "note"}
OrderedJson comparison_json(const vault::OriginalComparison& comparison) {
  OrderedJson json = OrderedJson::object();
  json["match"] = comparison.match;
  json["expected"] = comparison.expected;
  json["actual"] = comparison.actual;
  json["originalOk"] = comparison.original_ok;
  json["originalSha256"] = comparison.original_sha256;
  json["expectedSize"] = comparison.expected_size;
  json["actualSize"] = comparison.actual_size;
  json["firstDiff"] = comparison.first_diff ? OrderedJson(*comparison.first_diff) : OrderedJson();
  json["originalPreview"] = comparison.original_preview;
  json["suspectPreview"] = comparison.suspect_preview;
  json["filename"] = comparison.filename;
  json["suspectName"] = comparison.suspect_name;
  json["mediaKind"] = comparison.media_kind;
  json["mimeType"] = comparison.mime_type;
  json["sealedAt"] = comparison.sealed_at;
  json["sealStatus"] = comparison.seal_status;
  json["note"] = comparison.note;
  return json;
}

// The feed the settings name: the test runner's address when it set one, else the maker's web host's.
std::string update_feed_url(const platform::Settings& settings) {
  if (!settings.update_feed_url.empty()) return settings.update_feed_url;
  return vault::update_feed_url_for(settings.maker_web_host);
}

Reply open_sealed_file(Context& context, std::string asset_id) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    auto opened = vault::open_sealed_file_task(context.app.credential_store, root, asset_id, context.app.opener);
    if (!opened) return error_reply(std::move(opened.error()));
    return null_reply();
  });
}

Reply compare_with_original(Context& context, std::string asset_id, std::optional<std::string> suspect_path,
                            std::optional<std::string> suspect_asset_id) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    const std::uint16_t port = context.settings.playback_port;
    const vault::CompareServices services{
        context.app.credential_store, context.app.read_allow_list,
        [port](const std::filesystem::path& file, platform::SharedFolderHold hold) {
          return media::register_playback(file, port, std::move(hold));
        }};
    auto comparison = vault::compare_with_original_task(services, root, asset_id, suspect_path, suspect_asset_id);
    if (!comparison) return error_reply(std::move(comparison.error()));
    return json_reply(comparison_json(*comparison));
  });
}

Reply desktop_latest(Context& context) {
  auto body = vault::desktop_latest_task(context.app.https_client, update_feed_url(context.settings));
  if (!body) return error_reply(std::move(body.error()));
  return string_reply(*body);
}

}  // namespace

void register_open_commands(CommandTable& table) {
  table.add("open_sealed_file", {"assetId"}, open_sealed_file);
  table.add("compare_with_original", {"assetId", "suspectPath", "suspectAssetId"}, compare_with_original);
  table.add("desktop_latest", desktop_latest);
}

}  // namespace kv::commands
