// The anchor commands: sign_anchor_payload, record_pending_anchor and verify_anchor. The handlers
// decode and encode only; the bodies (vault/anchor.h) run on the blocking-pool thread the frame gives
// them, with the App's credential store and HTTPS client and the build's backend settings.
#include <nlohmann/json.hpp>

#include "catalogue/record_json.h"
#include "commands/command_table.h"
#include "vault/anchor.h"

namespace kv::commands {
namespace {

using OrderedJson = nlohmann::ordered_json;

// {"assetHash", "manifestHash", "manifest", "ownerSignature", "ownerAddress", "packageId", "sealedAt",
// "mediaKind", "byteSize"}
OrderedJson payload_json(const vault::AnchorPayload& payload) {
  OrderedJson json = OrderedJson::object();
  json["assetHash"] = payload.asset_hash;
  json["manifestHash"] = payload.manifest_hash;
  json["manifest"] = payload.manifest;
  json["ownerSignature"] = payload.owner_signature;
  json["ownerAddress"] = payload.owner_address;
  json["packageId"] = payload.package_id;
  json["sealedAt"] = payload.sealed_at;
  json["mediaKind"] = payload.media_kind;
  json["byteSize"] = payload.byte_size;
  return json;
}

Reply asset_reply(tl::expected<catalogue::Asset, std::string> asset) {
  if (!asset) return error_reply(std::move(asset.error()));
  return JsonText{catalogue::serialize_asset(*asset)};
}

Reply sign_anchor_payload(Context& context, std::string asset_id) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    auto payload = vault::sign_anchor_payload(context.app.credential_store, root, asset_id);
    if (!payload) return error_reply(std::move(payload.error()));
    return json_reply(payload_json(*payload));
  });
}

Reply record_pending_anchor(Context& context, std::string asset_id, std::string reference) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    return asset_reply(vault::record_pending_anchor(root, asset_id, reference));
  });
}

Reply verify_anchor(Context& context, std::string asset_id, std::string access_token) {
  return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
    const vault::AnchorServices services{
        context.app.credential_store,
        context.app.https_client,
        {context.settings.backend_host, context.settings.backend_domain, context.settings.public_api_key}};
    return asset_reply(vault::verify_anchor(services, root, asset_id, access_token));
  });
}

}  // namespace

void register_anchor_commands(CommandTable& table) {
  table.add("sign_anchor_payload", {"assetId"}, sign_anchor_payload);
  table.add("record_pending_anchor", {"assetId", "reference"}, record_pending_anchor);
  table.add("verify_anchor", {"assetId", "accessToken"}, verify_anchor);
}

}  // namespace kv::commands
