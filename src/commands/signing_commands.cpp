// The signing-key and device commands: signing_key_status, replace_signing_key and desktop_device.
// Each runs its body on the blocking pool through the frame and writes the body's record with its
// members in the order the pages read them.
#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "vault/signing_key.h"

namespace kv::commands {
namespace {

using OrderedJson = nlohmann::ordered_json;

// {"address", "store"}
OrderedJson status_json(const vault::SigningKeyStatus& status) {
  OrderedJson json = OrderedJson::object();
  json["address"] = status.address;
  json["store"] = status.store;
  return json;
}

// {"previousAddress" (null when there was no key), "address", "store"}
OrderedJson replacement_json(const vault::SigningKeyReplacement& replacement) {
  OrderedJson json = OrderedJson::object();
  json["previousAddress"] = replacement.previous_address ? OrderedJson(*replacement.previous_address) : OrderedJson();
  json["address"] = replacement.address;
  json["store"] = replacement.store;
  return json;
}

// {"installId", "platform", "appVersion", "publicKey"}
OrderedJson device_json(const vault::DesktopDevice& device) {
  OrderedJson json = OrderedJson::object();
  json["installId"] = device.install_id;
  json["platform"] = device.platform;
  json["appVersion"] = device.app_version;
  json["publicKey"] = device.public_key;
  return json;
}

Reply signing_key_status_command(Context& context) {
  auto status = vault::signing_key_status(context.app.credential_store);
  if (!status) return error_reply(std::move(status.error()));
  if (!*status) return null_reply();
  return json_reply(status_json(**status));
}

Reply replace_signing_key_command(Context& context) {
  auto replaced = vault::replace_signing_key(context.app.credential_store, context.app.dialogs, context.places);
  if (!replaced) return error_reply(std::move(replaced.error()));
  if (!*replaced) return null_reply();
  return json_reply(replacement_json(**replaced));
}

Reply desktop_device_command(Context& context) {
  auto device = vault::desktop_device(context.app.credential_store, context.app.app_version, context.places);
  if (!device) return error_reply(std::move(device.error()));
  return json_reply(device_json(*device));
}

}  // namespace

void register_signing_commands(CommandTable& table) {
  table.add("signing_key_status", signing_key_status_command);
  table.add("replace_signing_key", replace_signing_key_command);
  table.add("desktop_device", desktop_device_command);
}

}  // namespace kv::commands
