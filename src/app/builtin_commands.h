// The shell's built-in commands ("plugin:" + group + "|" + command) that the pages may call: the app's
// version, event subscriptions and window events, message dialogs, notifications and the URL opener.
// A command is run only when the configuration grants it to window "main"; all others are refused.
//
// Main thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "commands/reply.h"
#include "platform/events.h"

namespace kv::app {

inline constexpr std::string_view kBuiltinPrefix = "plugin:";

struct BuiltinContext {
  const Context& context;
  GtkWindow* window;                                  // parent of dialogs; may be null
  std::map<std::string, int, std::less<>>& listened;  // event name -> listeners of the page
  std::function<void(const std::string& name, const platform::EventPayload& payload)> emit;
};

// True for names of the shell's built-in commands.
bool is_builtin_command(std::string_view name);

// "Command <key> not allowed"
std::string builtin_refused_text(std::string_view key);
// "invalid args for command <key>"
std::string builtin_bad_args_text(std::string_view key);
// "Not allowed to open url <url>"
std::string url_refused_text(std::string_view url);

// Runs built-in command `key` for window "main". `done` receives the answer exactly once: at once, or
// when the user answers a dialog.
void run_builtin_command(BuiltinContext& builtin, std::string_view key, const nlohmann::json& args,
                         std::function<void(commands::Reply)> done);

}  // namespace kv::app
