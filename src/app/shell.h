// The desktop shell: window "main" with a web view that shows the embedded site over the app's own
// scheme, the invoke channel from its top frame into the command frame, the shell's built-in commands
// the pages may call, events to the pages, and the asset scheme for files the user chose.
//
// A Shell lives on the GTK main thread: create it, call every member except post_event there.
// post_event and the command frame's answers may come from any thread; they reach the page on the main
// thread, in the order they were posted. The Context, App and CommandFrame must outlive the Shell.
#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <tl/expected.hpp>
#include <webkit2/webkit2.h>

#include "app/config.h"
#include "commands/app.h"
#include "commands/frame.h"
#include "platform/events.h"

namespace kv::app {

inline constexpr const char* kMainWindowConfigMissing = "main window config missing";

class Shell {
 public:
  Shell(const Context& context, commands::App& app, commands::CommandFrame& frame);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates window "main" from the configuration and loads the start page at `start_path` ("/" by
  // default). `application` may be null (tests). Errors: kMainWindowConfigMissing.
  tl::expected<void, std::string> open_main_window(GtkApplication* application, const std::string& start_path = "/");

  // Brings window "main" to the front (a second launch hands over to this one).
  void focus_main_window();

  // Sends event `name` to the pages that listen to it; safe from any thread.
  void post_event(const std::string& name, const platform::EventPayload& payload);

  // Events for App::events that go through this shell.
  platform::Events events();

  GtkWindow* window() const;
  WebKitWebView* web_view() const;

  struct State;  // shared with callbacks that may outlive a call

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv::app
