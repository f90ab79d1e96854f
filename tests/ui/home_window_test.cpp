// The home, welcome and sign-in pages in a real window (run on a private X display by with-display.sh)
// with the real commands and temporary app data: the pages' test build, whose settings name the fake
// hosted backend on 127.0.0.1, and a web context that trusts exactly the fake's certificate for that host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_window.h"
#include "fake_backend_process.h"

namespace kv::app {
const EmbeddedSite& test_embedded_site();
}

namespace {

using kv::commands::Json;

using kvtest::spin_until;

class HomeWindow : public kvtest::AppWindow {
 protected:
  void SetUp() override {
    AppWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    backend_.emplace(temp_.path());
    ASSERT_TRUE(backend_->ready());
  }

  void open(const std::string& path) {
    kv::platform::Settings settings = kv::platform::built_settings();
    settings.backend_host = KV_TEST_BACKEND_HOST;
    settings.public_api_key = KV_TEST_API_KEY;
    open_with(path, settings, settings, kv::app::test_embedded_site(), "main");
  }

  // The web context accepts the fake's own certificate for its host, and nothing else.
  void window_opened() override { kvtest::trust_loopback_certificate(view(), backend_->certificate()); }

  // Reloads the page and waits until the new document (not the old one, still there at first) renders.
  void reload() {
    act("window.__before_reload = true");
    webkit_web_view_reload(view());
    ASSERT_TRUE(wait_for("!window.__before_reload && !!document.querySelector('main')"));
  }

  std::optional<kvtest::FakeBackend> backend_;
};

TEST_F(HomeWindow, SignedOutTheHomePageShowsTheWelcomeSampleAndANewLibraryLandsInIndexJson) {
  open("/home");
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.recent-line')].some((n) => n.textContent.includes('Sample · '))"))
      << page("document.body.innerText");
  EXPECT_EQ(page("document.querySelector('h1').textContent"), "\"1 Kestrels\"");

  act("button('New library').click()");
  ASSERT_TRUE(wait_for("document.querySelector('[role=dialog]')"));
  act("fill('[role=dialog] input', '  Court   exhibits ')");
  act("button('Save').click()");
  ASSERT_TRUE(wait_for("!document.querySelector('[role=dialog]')")) << page("document.body.innerText");
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.cabinet-name')].some((n) => n.textContent === 'Court exhibits')"));

  // The one catalogue the program made somewhere under the temporary folders.
  std::filesystem::path found_index;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path())) {
    if (entry.path().filename() == "index.json") found_index = entry.path();
  }
  std::ifstream index(found_index);
  ASSERT_TRUE(index.is_open()) << "no index.json under " << temp_.path();
  std::stringstream text;
  text << index.rdbuf();
  const Json catalogue = Json::parse(text.str());
  bool found = false;
  for (const auto& library : catalogue["libraries"]) {
    if (library["name"] == "Court exhibits") found = library["accent"] == "#00D26A";
  }
  EXPECT_TRUE(found) << text.str();
}

TEST_F(HomeWindow, WithTheSignOutFlagSetHomeEndsOnTheSignInPage) {
  open("/home");
  act("localStorage.setItem('kestrelvault-explicit-sign-out', '1')");
  reload();
  EXPECT_TRUE(wait_for("location.pathname === '/login'")) << page("location.href");
}

TEST_F(HomeWindow, ASignInAgainstTheBackendShowsTheAddressInTheMenuAndSurvivesAReload) {
  open("/login");
  act("fill('#login-email', 'Ada@Example.com'); button('Email a code').click()");
  ASSERT_TRUE(wait_for("document.body.innerText.includes('Enter the 6-digit code from your email.')"))
      << page("document.body.innerText");
  act("fill('#login-code', '246810'); button('Sign in').click()");
  ASSERT_TRUE(wait_for("location.pathname === '/home' && !!document.querySelector('.menu-button')"))
      << page("document.body.innerText");
  act("document.querySelector('.menu-button').click()");
  EXPECT_TRUE(wait_for("document.querySelector('.menu-account')?.textContent.includes('ada@example.com')"))
      << page("document.body.innerText");

  reload();
  ASSERT_TRUE(wait_for("location.pathname === '/home' && !!document.querySelector('.menu-button')"));
  act("document.querySelector('.menu-button').click()");
  EXPECT_TRUE(wait_for("document.querySelector('.menu-account')?.textContent.includes('ada@example.com')"))
      << page("document.body.innerText");
}

}  // namespace
