/*
 * Page text becomes a typed PageCall on the way in, and answers or events become script source on
 * the way out. A reply passes through reply_message and then deliver_script, an event through
 * event_message and then deliver_script. No state is kept between calls.
 */
#include "app/bridge.h"

#include "app/app_scripts.h"
#include "commands/call_text.h"

namespace kv::app {
namespace {

constexpr const char* kNotACall = "The page sent a message that is not a command call.";

// `text` as a JavaScript string literal (JSON strings are valid JavaScript).
std::string js_string(std::string_view text) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view page_internals_script() { return kPageInternalsScript; }
std::string_view bridge_world_script() { return kBridgeWorldScript; }

tl::expected<PageCall, std::string> parse_page_call(std::string_view text) {
  const nlohmann::json message = commands::parse_call_text(text, commands::ArgsPlace::args_member);
  if (!message.is_object()) return tl::make_unexpected(std::string(kNotACall));
  const auto id = message.find("id");
  const auto command = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned() || command == message.end() || !command->is_string()) {
    return tl::make_unexpected(std::string(kNotACall));
  }
  PageCall call;
  call.id = id->get<std::uint64_t>();
  call.command = command->get<std::string>();
  const auto args = message.find("args");
  call.args = args == message.end() ? nlohmann::json::object() : *args;
  call.repeated_key = commands::find_repeated_argument_key(text, "args");
  return call;
}

std::string reply_message(std::uint64_t id, const commands::Reply& reply) {
  std::string text = "{\"id\":" + std::to_string(id);
  // The result is spliced in unquoted, so it must already be JSON; error text is plain and gets
  // quoted.
  if (reply) return text + ",\"ok\":true,\"value\":" + reply->text + "}";
  return text + ",\"ok\":false,\"value\":" + js_string(reply.error()) + "}";
}

std::string event_message(std::string_view name, const nlohmann::ordered_json& payload) {
  return "{\"event\":" + js_string(name) + ",\"payload\":" +
         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

std::string deliver_script(std::string_view kind, std::string_view message) {
  // Quoting the finished message again passes it as one string argument; without the function
  // defined, the script does nothing.
  return "window.__kestrelDeliver && window.__kestrelDeliver(" + js_string(kind) + "," + js_string(message) + ");";
}

bool is_app_page_uri(std::string_view uri) {
  // The added slash ends the host name, so a host such as "localhostx" does not match.
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == kAppOrigin;
}

}  // namespace kv::app
