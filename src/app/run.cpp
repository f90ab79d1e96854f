#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>

#include <gtk/gtk.h>

#include "app/gtk_dialogs.h"
#include "app/panic.h"
#include "app/shell.h"
#include "app/start_cleanup.h"
#include "app/webview_cache.h"
#include "commands/app.h"
#include "platform/opener.h"
#include "commands/command_table.h"
#include "commands/frame.h"

namespace kv::app {
namespace {

struct ConfigJob {
  std::optional<Context> context;
  bool panicked = false;
};

void* build_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->context = build_context();
  } catch (const std::exception& error) {
    write_startup_panic({"<unknown>", 0, 0}, std::string(error.what()));
    job->panicked = true;
  } catch (...) {
    write_startup_panic({"<unknown>", 0, 0}, std::nullopt);
    job->panicked = true;
  }
  return nullptr;
}

struct Running {
  const Context* context;
  Shell* shell;
  GtkApplication* application;
};

// The setup hook, in the first instance only (a second launch ends before it): what killed processes
// left goes, and the web view's caches after a version change, before any web view holds them and
// before any command runs; then window "main" opens, sized and placed on the primary monitor.
void setup_app(GApplication*, gpointer data) {
  auto* running = static_cast<Running*>(data);
  platform::Places places;
  clean_up_at_start(places);
  clear_caches_on_version_change(webview_base_folder(), running->context->identity.version);
  if (auto opened = running->shell->open_main_window(running->application); !opened) {
    panic(std::string(kSetupFailed) + opened.error());
  }
}

// The first launch and every later one arrive here; a later one brings the window to the front.
int focus_main_window(GApplication*, GApplicationCommandLine*, gpointer data) {
  static_cast<Running*>(data)->shell->focus_main_window();
  return 0;
}

}  // namespace

void record_body_failure(const commands::BodyFailure& failure) {
  write_startup_panic({"<unknown>", 0, 0}, failure.message);
}

Context build_context_on_config_thread() {
  ConfigJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, build_config, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) panic(kConfigThreadFailed);
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fprintf(stderr, "%s\n", kConfigPanicked);
    std::fflush(stderr);
    std::_Exit(kPanicExitStatus);
  }
  return std::move(*job.context);
}

void run(int argc, char** argv) {
  commands::App app;  // the shared state: read allow-list, transfer state, last proof package
  const Context context = build_context_on_config_thread();
  commands::FrameOptions options;
  options.on_body_failure = record_body_failure;
  commands::CommandFrame frame(app, commands::build_command_table(), options);

  GtkApplication* application =
      gtk_application_new(context.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  Shell shell(context, app, frame);
  app.events = shell.events();
  app.dialogs = make_gtk_dialogs([&shell] { return shell.window(); });
  app.opener = platform::desktop_opener();
  app.app_version = context.identity.version;
  app.settings = context.settings;
  Running running{&context, &shell, application};
  g_signal_connect(application, "startup", G_CALLBACK(setup_app), &running);
  g_signal_connect(application, "command-line", G_CALLBACK(focus_main_window), &running);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    const std::string detail = error ? error->message : "unknown error";
    g_clear_error(&error);
    panic(std::string(kStartFailed) + ": " + detail);
  }
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  // Commands still running are abandoned with the process; nothing is saved at this moment.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kv::app
