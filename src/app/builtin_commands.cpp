/*
 * Each request first has to find its permission entry, then its key picks a branch that answers
 * through `done`. Most branches answer before run_builtin_command returns; a message dialog takes
 * `done` with it and answers from its own callback. The listener counts live in the caller's map
 * and are changed only by listen and unlisten. The permission found at the start is also what
 * limits the URLs that open_url accepts.
 */
#include "app/builtin_commands.h"

#include <memory>

#include "app/gtk_dialogs.h"
#include "platform/opener.h"

namespace kv::app {
namespace {

using commands::Reply;

// The text member `key` of `args`; nullopt when it is missing or not text.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  // Arguments that are not an object count as having no members, so callers fall back to their
  // defaults or report bad arguments.
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The dialog add-on's message box; with the buttons "OkCancel" it answers whether OK was chosen.
void show_message(GtkWindow* parent, const nlohmann::json& args, std::function<void(Reply)> done) {
  const std::string kind = text_arg(args, "kind").value_or("info");
  MessageBox box;
  box.title = text_arg(args, "title").value_or(std::string(kProductName));
  box.message = text_arg(args, "message").value_or("");
  // An unknown kind is shown as information, the same as a missing one.
  box.type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  box.with_cancel = text_arg(args, "buttons").value_or("Ok") == "OkCancel";
  // `done` moves into the callback because this function may return before the user has answered.
  show_message_box(parent, box, [done = std::move(done)](bool ok) { done(commands::JsonText{ok ? "true" : "false"}); });
}

Reply notify(const nlohmann::json& args) {
  GApplication* application = g_application_get_default();
  // Without a default application nothing is shown, yet the page still gets a null success.
  if (!application) return commands::null_reply();
  GNotification* notification = g_notification_new(text_arg(args, "title").value_or(std::string(kProductName)).c_str());
  if (const auto body = text_arg(args, "body")) g_notification_set_body(notification, body->c_str());
  // The null id means a later notification does not replace this one.
  g_application_send_notification(application, nullptr, notification);
  g_object_unref(notification);
  return commands::null_reply();
}

Reply open_url(const Permission& permission, const nlohmann::json& args, std::string_view key) {
  const auto url = text_arg(args, "url");
  if (!url) return commands::error_reply(builtin_bad_args_text(key));
  // The scope test must come before the opener call, which hands the URL to another program.
  if (!url_in_scope(permission, *url)) return commands::error_reply(url_refused_text(*url));
  if (auto opened = platform::open_url_with_default_program(*url); !opened) {
    return commands::error_reply(std::move(opened.error()));
  }
  return commands::null_reply();
}

}  // namespace

bool is_builtin_command(std::string_view name) { return name.starts_with(kBuiltinPrefix); }

std::string builtin_refused_text(std::string_view key) { return "Command " + std::string(key) + " not allowed"; }
std::string builtin_bad_args_text(std::string_view key) { return "invalid args for command " + std::string(key); }
std::string url_refused_text(std::string_view url) { return "Not allowed to open url " + std::string(url); }

void run_builtin_command(BuiltinContext& builtin, std::string_view key, const nlohmann::json& args,
                         std::function<void(Reply)> done) {
  const Permission* permission = find_permission(builtin.context.permissions, key, kMainWindowLabel);
  if (!permission) return done(commands::error_reply(builtin_refused_text(key)));

  if (key == "plugin:app|version") return done(commands::string_reply(builtin.context.identity.version));
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
    const auto event = text_arg(args, "event");
    if (!event) return done(commands::error_reply(builtin_bad_args_text(key)));
    // The first mention of an event creates its count at 0. Two listens and three unlistens give
    // 1, 2, 1, 0, 0: the floor stops a surplus unlisten from cancelling a later listen.
    int& count = builtin.listened[*event];
    count = key == "plugin:event|listen" ? count + 1 : std::max(0, count - 1);
    return done(commands::null_reply());
  }
  if (key == "plugin:event|emit") {
    const auto event = text_arg(args, "event");
    if (!event) return done(commands::error_reply(builtin_bad_args_text(key)));
    const auto payload = args.find("payload");
    // A missing payload gives a default EventPayload, while an explicit JSON null is passed on as
    // a value.
    builtin.emit(*event, payload == args.end() ? platform::EventPayload() : platform::EventPayload(*payload));
    return done(commands::null_reply());
  }
  if (key == "plugin:dialog|message") return show_message(builtin.window, args, std::move(done));
  if (key == "plugin:notification|is_permission_granted") return done(commands::JsonText{"true"});
  if (key == "plugin:notification|request_permission") return done(commands::string_reply("granted"));
  if (key == "plugin:notification|notify") return done(notify(args));
  if (key == "plugin:opener|open_url") return done(open_url(*permission, args, key));
  // A key that is granted but has no branch above gets the same refusal as one that is not
  // granted.
  done(commands::error_reply(builtin_refused_text(key)));
}

}  // namespace kv::app
