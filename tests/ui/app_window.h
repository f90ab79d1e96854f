// A fixture for the application pages in a real window (run on a private X display by with-display.sh):
// the real commands, the GTK dialogs, the embedded site and a temporary home for every folder the
// program writes; with page helpers to act on the page and wait for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/config.h"
#include "app/gtk_dialogs.h"
#include "app/shell.h"
#include "commands/app.h"
#include "commands/command_table.h"
#include "commands/frame.h"
#include "page_driver.h"
#include "platform/credential_store.h"
#include "support/temp_dir.h"

namespace kvtest {

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through with-display.sh)";
    setenv("LOCALAPPDATA", (temp_.path() / "local").c_str(), 1);
    setenv("APPDATA", (temp_.path() / "roaming").c_str(), 1);
    setenv("HOME", (temp_.path() / "home").c_str(), 1);
    std::filesystem::create_directories(temp_.path() / "home");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // Opens window "main" on `path` and waits for the application frame.
  void open(const std::string& path) {
    kv::platform::Settings settings = kv::platform::built_settings();
    settings.backend_host = "backend.invalid";
    settings.maker_web_host = "maker.invalid";
    open_with(path, settings, settings, kv::app::embedded_site(), ".app-frame");
  }

  // Opens window "main" on `path` with `site` built for the `pages` settings, while the program's own
  // commands use `program`; waits for an element matching `ready`.
  void open_with(const std::string& path, const kv::platform::Settings& pages, const kv::platform::Settings& program,
                 const kv::app::EmbeddedSite& site, const std::string& ready) {
    context_ = kv::app::build_context(pages, site);
    app_.credential_store = credential_store();
    app_.settings = program;
    app_.app_version = "0.1.7";
    frame_.emplace(app_, kv::commands::build_command_table());
    shell_.emplace(*context_, app_, *frame_);
    app_.events = shell_->events();
    app_.dialogs = kv::app::make_gtk_dialogs([this] { return shell_->window(); });
    ASSERT_TRUE(shell_->open_main_window(nullptr, path).has_value());
    window_opened();
    ASSERT_TRUE(wait_for("document.querySelector(" + kv::commands::Json(ready).dump() + ")")) << page("document.body.innerText");
  }

  // The store the program keeps its secrets in: an in-memory one unless a test needs a real keyring.
  virtual kv::platform::CredentialStore credential_store() { return keys_.store(); }
  // Runs once the window is open, before its page has loaded.
  virtual void window_opened() {}

  WebKitWebView* view() { return shell_->web_view(); }
  // The JSON value of a page expression.
  std::string page(const std::string& expression) {
    return run_in_page(view(), std::string(kPageHelpers) + "return " + expression + ";");
  }
  void act(const std::string& statements) {
    const std::string outcome = run_in_page(view(), std::string(kPageHelpers) + statements + "; return true;");
    ASSERT_EQ(outcome, "true") << statements;
  }
  bool wait_for(const std::string& condition) {
    return spin_until([&] { return page("Boolean(" + condition + ")") == "true"; });
  }

  // The Archive root: the folder of the one index.json the program made under the temporary folders.
  // (Walked with error codes: the program adds and removes files in there meanwhile.)
  std::filesystem::path archive_root() {
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(temp_.path(), error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
      if (entry->path().filename() == "index.json") return entry->path().parent_path();
    }
    return {};
  }

  kvtest::TempDir temp_;
  kv::platform::InMemoryCredentialStore keys_;
  kv::commands::App app_;
  std::optional<kv::app::Context> context_;
  std::optional<kv::commands::CommandFrame> frame_;
  std::optional<kv::app::Shell> shell_;
};

}  // namespace kvtest
