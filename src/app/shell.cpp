/*
 * Builds the main window with its web view, serves the view's two URI schemes and carries calls,
 * replies and events between page and program. A page's message enters at on_script_message, goes
 * through handle_call to a built-in command or the command frame, and its reply returns by way of
 * the outbox, which an idle callback empties on the main loop. All callbacks share one State: GTK
 * and WebKit callbacks hold counted references to it, the focus and drag watchers weak ones. Once
 * the window is destroyed its pointers are null, and late messages are dropped.
 */
#include "app/shell.h"

#include <sys/stat.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <gio/gunixinputstream.h>

#include "app/bridge.h"
#include "app/builtin_commands.h"
#include "app/embedded_site.h"
#include "app/gtk_dialogs.h"
#include "app/link_rule.h"
#include "app/main_window.h"
#include "app/webview_cache.h"
#include "app/window_icon.h"
#include "app/window_events.h"
#include "catalogue/access.h"
#include "platform/files.h"
#include "platform/opener.h"

// WebKitGTK 4.1 hands script messages over as WebKitJavascriptResult, which it marks deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kv::app {

namespace {

// A malformed address, a relative path and a path that is not allowed all get this one text, so
// the page cannot tell the cases apart.
constexpr const char* kAssetRefused = "This file was not chosen in KestrelVault.";
constexpr const char* kAssetUnreadable = "This file cannot be shown.";
constexpr const char* kSiteForeignHost = "This address is not a page of KestrelVault.";

// One answer or event on its way to the page.
struct Outgoing {
  bool is_event = false;
  // Events leave it at 0, a number no page load has, since the count starts at 1; drain looks at
  // it for replies only.
  std::uint64_t page = 0;  // the page load a reply belongs to
  std::string event_name;
  std::string message;
};

}  // namespace

// Can outlive the Shell, because signal connections, scheme handlers and scheduled drains each own
// a shared pointer to it. The three pointers at the top are borrowed, and what they point to must
// last as long as calls can arrive.
struct Shell::State {
  const Context* context = nullptr;
  commands::App* app = nullptr;
  commands::CommandFrame* frame = nullptr;

  // Main thread only.
  GtkWidget* window = nullptr;
  // Null before the window is built and after it is destroyed; callbacks test it to learn whether
  // there still is a page.
  WebKitWebView* view = nullptr;
  std::map<std::string, int, std::less<>> listened;  // event name -> listeners of the current page
  std::uint64_t page = 1;                             // counts page loads

  // Any thread.
  std::mutex outbox_mutex;
  std::deque<Outgoing> outbox;
  // True from the post that schedules a drain until that drain has taken the queue, so at most one
  // is waiting.
  bool drain_scheduled = false;

  // The second argument must own this same object: it is copied into the idle source to keep the
  // state alive until the drain has run.
  void post(Outgoing outgoing, const std::shared_ptr<State>& self);
  void drain();
};

namespace {

gboolean drain_outbox(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Shell::State>*>(data);
  (*holder)->drain();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the idle source is removed, after drain_outbox has returned, so the state
// cannot vanish in the middle of a drain.
void free_holder(gpointer data) { delete static_cast<std::shared_ptr<Shell::State>*>(data); }

// Runs the script in the bridge's own script world and does not wait: with no callback given, its
// result and any error go unnoticed.
void evaluate_in_bridge(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// May be called on any thread, since the queue is guarded by the mutex and GLib allows idle
// sources to be added from other threads.
void Shell::State::post(Outgoing outgoing, const std::shared_ptr<State>& self) {
  {
    std::lock_guard lock(outbox_mutex);
    outbox.push_back(std::move(outgoing));
    // A drain already on its way will take this message too: three posts in a row cost one idle
    // callback.
    if (drain_scheduled) return;
    drain_scheduled = true;
  }
  // Always later, on the main loop: a reply posted from the main thread must not run inside its caller.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_outbox, new std::shared_ptr<State>(self), free_holder);
}

// Runs on the main loop and delivers messages in the order they were posted.
void Shell::State::drain() {
  std::deque<Outgoing> batch;
  {
    std::lock_guard lock(outbox_mutex);
    // The queue is emptied under the lock but delivered outside it, so other threads can go on
    // posting. With the flag cleared in the same step, a message posted from now on schedules a
    // drain of its own.
    batch.swap(outbox);
    drain_scheduled = false;
  }
  for (const Outgoing& outgoing : batch) {
    // Without a view there is nobody to deliver to, so the rest of the batch is dropped.
    if (!view) return;
    if (outgoing.is_event) {
      const auto it = listened.find(outgoing.event_name);
      // The count is read at delivery, not at posting: a listener added in between still gets the
      // event, and one removed in between does not.
      if (it == listened.end() || it->second <= 0) continue;
      evaluate_in_bridge(view, deliver_script("kestrel:event", outgoing.message));
    } else if (outgoing.page == page) {
      evaluate_in_bridge(view, deliver_script("kestrel:reply", outgoing.message));
    }
  }
}

namespace {

using StatePtr = std::shared_ptr<Shell::State>;

void post_reply(const StatePtr& state, std::uint64_t page, std::uint64_t id, const commands::Reply& reply) {
  state->post(Outgoing{false, page, {}, reply_message(id, reply)}, state);
}

// The message is built on the calling thread; whether the page listens is decided later, in drain,
// because the listener map belongs to the main thread.
void send_event(const StatePtr& state, const std::string& name, const platform::EventPayload& payload) {
  state->post(Outgoing{true, 0, name, event_message(name, payload)}, state);
}

// --- the invoke channel -------------------------------------------------------------------------------

void handle_call(const StatePtr& state, PageCall call) {
  // Taken now, as the page may be gone when the answer comes. A call made on page load 3 and
  // answered after the next load is tagged 3 while the count is 4, so drain drops it.
  const std::uint64_t page = state->page;
  if (is_builtin_command(call.command)) {
    BuiltinContext builtin{*state->context, GTK_WINDOW(state->window), state->listened,
                           [state](const std::string& name, const platform::EventPayload& payload) {
                             send_event(state, name, payload);
                           }};
    run_builtin_command(builtin, call.command, call.args,
                        [state, page, id = call.id](commands::Reply reply) { post_reply(state, page, id, reply); });
    return;
  }
  // A repeated key is refused here only for a command the frame offers; for an unknown name the
  // call goes on, and the frame gives its own answer.
  if (call.repeated_key && state->frame->offers(call.command)) {
    return post_reply(state, page, call.id,
                      tl::make_unexpected(commands::repeated_key_text(call.command, *call.repeated_key)));
  }
  // The reply callback goes through the outbox, so it may run on whichever thread finishes the
  // command.
  state->frame->call_async(std::move(call.command), std::move(call.args),
                           [state, page, id = call.id](commands::Reply reply) { post_reply(state, page, id, reply); });
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const StatePtr& state = *static_cast<StatePtr*>(data);
  if (!state->view) return;
  // Only the top frame of the app's own pages holds the channel; check the page once more here.
  const char* uri = webkit_web_view_get_uri(state->view);
  if (!uri || !is_app_page_uri(uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // The text from JavaScriptCore is a copy owned here and is freed once parsed. A message that
  // does not parse as a call is dropped without a reply.
  auto call = parse_page_call(text ? text : "");
  g_free(text);
  if (call) handle_call(state, std::move(*call));
}

// --- the app's scheme: the embedded site --------------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers one request for the app's scheme from the embedded site. Every path through it must
// finish the request, with a response or an error, or the page would wait for it indefinitely.
void on_site_request(WebKitURISchemeRequest* request, gpointer data) {
  const StatePtr& state = *static_cast<StatePtr*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_page_uri(uri)) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, kSiteForeignHost);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = answer_site_request(*state->context->site, path ? path : "/");
  if (!answer) return finish_with_error(request, G_IO_ERROR_FAILED, answer.error());

  const gsize size = answer->bytes.size();
  // g_bytes_new copies the content, so the stream can still be read after the answer has gone out
  // of scope.
  GBytes* bytes = g_bytes_new(answer->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content policy depends on the page, so it is worked out from the path actually answered
  // and sent with HTML only.
  if (answer->mime_type == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                policy_for_page(*state->context, answer->path).c_str());
  }
  soup_message_headers_append(headers, "Content-Type", answer->mime_type.c_str());
  // Tells the web engine to keep to the declared type and not guess another from the content.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers, which is why they are not released below as the stream
  // and the response are.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- the asset scheme: files the user chose -----------------------------------------------------------

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const StatePtr& state = *static_cast<StatePtr*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string encoded = raw_path ? raw_path : "";
  // Only one slash is the URI's own. "/%2Fhome%2Fa.png" becomes "%2Fhome%2Fa.png" and decodes to
  // "/home/a.png", while "/home/a.png" would leave a relative path and be refused.
  if (!encoded.empty() && encoded.front() == '/') encoded.erase(0, 1);
  gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  // Decoding yields null for a broken escape and for an encoded null byte, which would otherwise
  // cut the path short.
  if (!decoded) return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, kAssetRefused);
  const std::filesystem::path path(decoded);
  g_free(decoded);
  if (!path.is_absolute()) return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, kAssetRefused);
  // The check comes after decoding, and the file opened below is the path the check returns, not
  // the one the page sent.
  auto allowed = catalogue::check_read_allowed(state->app->read_allow_list, path, {});
  if (!allowed) return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, kAssetRefused);

  auto file = platform::open_regular_file(*allowed, platform::AtLink::refuse);
  struct stat info {};
  // The size is read from the open descriptor, so it belongs to the very file that is streamed
  // even if the name is given to another meanwhile.
  if (!file || fstat(file->get(), &info) != 0) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, kAssetUnreadable);
  // The stream takes the descriptor over and closes it when it is disposed of; the release stops
  // the file object from closing it as well.
  GInputStream* stream = g_unix_input_stream_new(file->release(), TRUE);
  // The type is guessed from the name alone, as no content is passed in.
  gchar* type = g_content_type_guess(allowed->c_str(), nullptr, 0, nullptr);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(info.st_size),
                                   mime ? mime : "application/octet-stream");
  g_free(mime);
  g_free(type);
  g_object_unref(stream);
}

// --- the page's alert and confirm ---------------------------------------------------------------------

// WebKit's own script dialogs are sheets inside the view that hold the page until answered; the window
// shows native boxes instead, and alert returns at once. The top frame's confirm is the internals'
// promise (page_internals.js), so a confirm that still arrives here comes from a frame inside a page:
// that frame waits for the box's answer.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  const StatePtr& state = *static_cast<StatePtr*>(data);
  GtkWindow* parent = state->window ? GTK_WINDOW(state->window) : nullptr;
  MessageBox box;
  box.title = state->context->identity.product_name;
  box.message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      show_message_box(parent, box, [](bool) {});
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
      // Whatever becomes of the box, the frame is let go once it is gone (unanswered means Cancel).
      std::shared_ptr<WebKitScriptDialog> held(webkit_script_dialog_ref(dialog), [](WebKitScriptDialog* waiting) {
        // Runs when the last copy of held is gone. The box's callback owns a copy, so an answer is
        // recorded before the dialog closes.
        webkit_script_dialog_close(waiting);
        webkit_script_dialog_unref(waiting);
      });
      box.type = GTK_MESSAGE_QUESTION;
      box.with_cancel = true;
      show_message_box(parent, box, [held](bool ok) { webkit_script_dialog_confirm_set_confirmed(held.get(), ok); });
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);  // nothing keeps the window on a page
      return TRUE;
    default:  // a prompt: no page asks for text, so it answers null without a sheet
      return TRUE;
  }
}

// --- navigation ---------------------------------------------------------------------------------------

bool stays_in_window(std::string_view uri) {
  // The slash after the playback origin matters: without it, a longer host name that merely begins
  // with the same text would match too.
  return is_app_page_uri(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
         uri.starts_with(std::string(kPlaybackOrigin) + "/");  // the player's frames inside a page
}

// Copies what the link rule needs out of WebKit's action, so that the rule works on plain values.
LinkActivation link_activation(WebKitNavigationAction* action, WebKitPolicyDecisionType type, std::string_view uri) {
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const char* frame = webkit_navigation_action_get_frame_name(action);
  LinkActivation link;
  link.uri = uri;
  link.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  link.user_gesture = webkit_navigation_action_is_user_gesture(action);
  link.mouse_button = webkit_navigation_action_get_mouse_button(action);
  link.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  link.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  link.alt = (modifiers & GDK_MOD1_MASK) != 0;
  link.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  // The frame name is null when the link names no target, and it counts only for requests that ask
  // for a new window.
  link.target_blank = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && frame && std::string_view(frame) == "_blank";
  return link;
}

void open_in_default_handler(const Shell::State& state, const char* uri) {
  // An empty function means no opener was set, and the platform's default is used. A failure is
  // only logged, since the page waits for no answer.
  const auto& open_url = state.app->opener.open_url;
  auto opened = open_url ? open_url(uri) : platform::open_url_with_default_program(uri);
  if (!opened) g_warning("could not open %s: %s", uri, opened.error().c_str());
}

// Only the app's own pages load in the window. A link elsewhere leaves for the desktop's default handler
// when the link rule says so (link_rule.h); every other navigation away (a plain click, a dropped file, a
// script's redirect) is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // Returning FALSE leaves decisions about responses to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const StatePtr& state = *static_cast<StatePtr*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  // Only a navigation in place may load here. A request for a new window falls through even when
  // it names one of the app's own pages, so no second web view is opened.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && stays_in_window(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (opens_in_default_handler(link_activation(action, type, target))) open_in_default_handler(*state, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  const StatePtr& state = *static_cast<StatePtr*>(data);
  // Until the load is committed the old page is still the current one, and its replies and
  // listeners must go on working.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page: its listeners start afresh and answers meant for the old page are dropped.
  state->listened.clear();
  ++state->page;
}

// Comes with the window's destroy signal, whether the user closed it or the Shell's destructor
// did; from then on queued messages are dropped and focus_main_window does nothing.
void on_window_destroyed(GtkWidget*, gpointer data) {
  const StatePtr& state = *static_cast<StatePtr*>(data);
  state->view = nullptr;
  state->window = nullptr;
}

void delete_state_holder(gpointer data, GClosure*) { delete static_cast<StatePtr*>(data); }

template <typename Callback>
void connect(gpointer instance, const char* signal, Callback callback, const StatePtr& state) {
  // Each connection gets a shared pointer of its own, deleted by GLib when the handler is
  // disconnected or its object goes away.
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new StatePtr(state), delete_state_holder,
                        GConnectFlags{});
}

// The web view's profile and cache go where the version clean-up expects them (webview_cache.h); the
// pages' Cache API storage and the HSTS list stay with the profile, so the clean-up removes only the
// HTTP cache. Without a local app data folder the web view keeps nothing on disk.
WebKitWebsiteDataManager* make_data_manager() {
  const auto base = webview_base_folder();
  if (!base) return webkit_website_data_manager_new_ephemeral();
  const WebViewFolders folders = webview_folders(*base);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(),
      "dom-cache-directory", folders.dom_cache.c_str(), "hsts-cache-directory", folders.data.c_str(), nullptr);
  prepare_webview_profile(*base);
  // Cookies are not covered by the folders given above; without this call WebKit would keep them
  // in memory only.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               folders.cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return manager;
}

// Returns a new reference, which the caller releases once the view holds its own.
WebKitWebContext* make_web_context(const StatePtr& state) {
  WebKitWebsiteDataManager* manager = make_data_manager();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string app_scheme(kAppScheme);
  const std::string asset_scheme(kAssetScheme);
  // Marked secure, so that WebKit treats pages and files from the two schemes as secure content.
  // Only the app's scheme is opened to cross-origin requests as well.
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_site_request, new StatePtr(state),
                                         [](gpointer data) { delete static_cast<StatePtr*>(data); });
  webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), on_asset_request, new StatePtr(state),
                                         [](gpointer data) { delete static_cast<StatePtr*>(data); });
  return context;
}

WebKitUserContentManager* make_content_manager(const StatePtr& state) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const std::string internals(page_internals_script());
  const std::string bridge(bridge_world_script());
  WebKitUserScript* page_script =
      webkit_user_script_new(internals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* bridge_script =
      webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  // Both scripts run at document start, ahead of the page's own, and in the top frame only, so
  // frames inside a page get neither.
  webkit_user_content_manager_add_script(manager, bridge_script);
  webkit_user_content_manager_add_script(manager, page_script);
  webkit_user_script_unref(bridge_script);
  webkit_user_script_unref(page_script);
  const std::string signal = std::string("script-message-received::") + kBridgeHandler;
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  connect(manager, signal.c_str(), on_script_message, state);
  // The handler exists only in the bridge's script world: the page's own scripts cannot post to it
  // directly.
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kBridgeHandler, kBridgeWorld);
  return manager;
}

void apply_settings(WebKitWebView* view, const WindowConfig& config) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, config.developer_tools);
  // Software drawing works on every display, a virtual one included; the pages need no GPU.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Size and place on the primary monitor: the remembered size centred on it, or maximised on a small
// one. Without a primary monitor the window keeps its configured size and centring.
void place_on_primary_monitor(GtkWindow* window) {
  const auto monitor = primary_monitor();
  if (!monitor) return;
  apply_placement(window, place_main_window(*monitor, read_window_frame()));
}

}  // namespace

// Keeps the addresses of all three arguments, so they must outlive the Shell and the commands it
// passes on.
Shell::Shell(const Context& context, commands::App& app, commands::CommandFrame& frame)
    : state_(std::make_shared<State>()) {
  state_->context = &context;
  state_->app = &app;
  state_->frame = &frame;
}

// Destroying the window fires its destroy signal and with it on_window_destroyed. The state may
// live on in a scheduled drain, which then finds a null view and delivers nothing.
Shell::~Shell() {
  if (state_->window) gtk_widget_destroy(state_->window);
  state_->view = nullptr;
  state_->window = nullptr;
}

tl::expected<void, std::string> Shell::open_main_window(GtkApplication* application, const std::string& start_path) {
  const WindowConfig* config = find_window(*state_->context, kMainWindowLabel);
  if (!config) return tl::make_unexpected(std::string(kMainWindowConfigMissing));

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", config->dark_theme, nullptr);
  // A window that belongs to the application keeps its main loop running until it closes; without
  // an application a plain top-level window is made.
  GtkWidget* window = application ? gtk_application_window_new(application) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config->title.c_str());
  set_window_icon(GTK_WINDOW(window));
  gtk_window_set_default_size(GTK_WINDOW(window), config->width, config->height);
  GdkGeometry hints{};
  hints.min_width = config->min_width;
  hints.min_height = config->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config->resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config->decorated);
  if (config->centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Comes after the centring, because a placement on the primary monitor replaces it.
  place_on_primary_monitor(GTK_WINDOW(window));

  WebKitWebContext* web_context = make_web_context(state_);
  WebKitUserContentManager* content = make_content_manager(state_);
  // The context and the content manager can be given only while the view is being created, hence
  // g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);
  apply_settings(view, *config);
  // Turns colour parts of 0 to 255 into GDK's 0 to 1: 51 becomes 0.2 and 255 becomes 1.
  const GdkRGBA background{config->background.red / 255.0, config->background.green / 255.0,
                           config->background.blue / 255.0, config->background.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);

  // The handlers are in place before the first load below, so that load too passes
  // on_decide_policy and is counted by on_load_changed.
  connect(view, "decide-policy", on_decide_policy, state_);
  connect(view, "load-changed", on_load_changed, state_);
  connect(view, "script-dialog", on_script_dialog, state_);
  connect(window, "destroy", on_window_destroyed, state_);
  watch_window_frame(GTK_WINDOW(window));
  watch_history_steps(GTK_WINDOW(window), view);
  // The watchers hold the state weakly: an event that arrives after the last owner is gone is
  // simply dropped.
  std::weak_ptr<State> weak = state_;
  watch_focus(GTK_WINDOW(window), [weak](bool focused) {
    if (auto state = weak.lock()) send_event(state, kFocusEvent, focus_payload(focused));
  });
  watch_file_drags(view, [weak](const WindowDrag& drag) {
    auto state = weak.lock();
    if (!state) return;
    // Admitted here, on the main thread, before the event below can reach the page: every command the
    // page then sends for these files finds them on the list.
    if (drag.phase == DragPhase::drop) admit_dropped_paths(state->app->read_allow_list, drag.paths);
    send_event(state, kDragEvent, drag_payload(drag));
  });

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  state_->window = window;
  state_->view = view;
  gtk_widget_show_all(window);
  // The path always gets a leading slash: "" becomes "/" and "help" becomes "/help", so it cannot
  // run into the origin's host name.
  std::string path = start_path.empty() || start_path.front() != '/' ? "/" + start_path : start_path;
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + path).c_str());
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return {};
}

// Does nothing before the window is built or after it has closed.
void Shell::focus_main_window() {
  if (state_->window) bring_to_front(GTK_WINDOW(state_->window));
}

void Shell::post_event(const std::string& name, const platform::EventPayload& payload) {
  send_event(state_, name, payload);
}

// The returned object may be kept longer than the Shell, as its weak pointer then finds no state
// or one without a view.
platform::Events Shell::events() {
  std::weak_ptr<State> weak = state_;
  return platform::Events{[weak](const std::string& name, const platform::EventPayload& payload) {
    if (auto state = weak.lock()) send_event(state, name, payload);
  }};
}

GtkWindow* Shell::window() const { return state_->window ? GTK_WINDOW(state_->window) : nullptr; }
WebKitWebView* Shell::web_view() const { return state_->view; }

}  // namespace kv::app
