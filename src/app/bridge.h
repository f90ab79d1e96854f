// The invoke channel between the pages and the back end, as text: the page's call message, the answer
// and event messages the shell hands back, and the script that delivers them in the bridge's world.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "commands/duplicate_keys.h"
#include "commands/reply.h"

namespace kv::app {

// The app's own scheme and origin: only pages served from it may use the channel.
inline constexpr std::string_view kAppScheme = "kestrel";
inline constexpr std::string_view kAppOrigin = "kestrel://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
// The script world holding the shell's end of the channel, and the message handler's name in it.
inline constexpr const char* kBridgeWorld = "kestrel-bridge";
inline constexpr const char* kBridgeHandler = "kestrel";

// The scripts the shell injects into the top frame: the page's internals object and the channel's end.
std::string_view page_internals_script();
std::string_view bridge_world_script();

// One call from a page: {"id": n, "cmd": name, "args": {...}}.
struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  nlohmann::json args;
  // A key repeated inside the arguments, which their parse has collapsed to its last value.
  std::optional<commands::RepeatedKey> repeated_key;
};

// The call in `text`; an error when it is not such a message.
tl::expected<PageCall, std::string> parse_page_call(std::string_view text);

// {"id":n,"ok":true,"value":<result>} or {"id":n,"ok":false,"value":"<error text>"}.
std::string reply_message(std::uint64_t id, const commands::Reply& reply);

// {"event":name,"payload":<payload>}, the payload's members in their own order.
std::string event_message(std::string_view name, const nlohmann::ordered_json& payload);

// The script (for the bridge's world) that hands `message` to the page as a DOM event of `kind`
// ("kestrel:reply" or "kestrel:event").
std::string deliver_script(std::string_view kind, std::string_view message);

// True when `uri` is a page of the app's own origin (so its top frame may use the channel).
bool is_app_page_uri(std::string_view uri);

}  // namespace kv::app
