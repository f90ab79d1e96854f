// Sealing from the pages in a real window (run on a private X display by with-display.sh) with the real
// commands, the GTK file chooser and a temporary Archive root: two files chosen in the dialog are sealed
// with progress into packages on disk, and a video one byte over its limit is refused with the back
// end's sentence; signed in against the fake hosted backend, a seal turns pending and then anchored once
// the fake reports 12 confirmations to the back end's own check, with the notification.
#include <filesystem>
#include <fstream>
#include <string>

#include "app_window.h"
#include "fake_backend_process.h"
#include "platform/https_client.h"

// The pages' test build, whose settings name the fake hosted backend (generated into this test).
namespace kv::app {
const EmbeddedSite& test_embedded_site();
}

namespace {

using kv::commands::Json;
using kvtest::spin_until;

constexpr std::uintmax_t kTwoGiB = 2ULL * 1024 * 1024 * 1024;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SealingWindow : public kvtest::AppWindow {
 protected:
  void SetUp() override {
    AppWindow::SetUp();
    std::filesystem::create_directories(inbox());
  }

  // Opens "/archive" signed out, with no hosted backend anywhere.
  void open_signed_out() { open("/archive"); }

  // Opens the sign-in page of the pages' test build against the fake hosted backend. The pages reach it
  // at its own address; the back end's client reaches it under a backend name, trusting its certificate.
  void open_with_backend() {
    backend_.emplace(temp_.path(), "anchor-confirms");
    ASSERT_TRUE(backend_->ready());
    kv::platform::Settings pages = kv::platform::built_settings();
    pages.backend_host = KV_TEST_BACKEND_HOST;
    pages.public_api_key = KV_TEST_API_KEY;
    kv::platform::Settings program = pages;
    program.backend_host = "project7.backend.test";
    program.backend_domain = "backend.test";
    kv::platform::HttpsClientOptions options;
    options.ca_file = backend_->certificate().string();
    options.connect_to = {"project7.backend.test:443:127.0.0.1:" + std::to_string(KV_TEST_BACKEND_PORT)};
    app_.https_client = kv::platform::curl_https_client(options);
    open_with("/login", pages, program, kv::app::test_embedded_site(), "main");
    trust_backend_certificate();
  }

  void trust_backend_certificate() { ASSERT_TRUE(kvtest::trust_loopback_certificate(view(), backend_->certificate())); }

  // Waits for the page's first listing to have made the catalogue on disk.
  void wait_for_catalogue() { ASSERT_TRUE(spin_until([&] { return !archive_root().empty(); })); }

  std::filesystem::path inbox() { return temp_.path() / "inbox"; }
  std::string row_state(const std::string& name) {
    return page("[...document.querySelectorAll('.queue-row')].find((row) => row.querySelector('.queue-row-name')"
                "?.textContent === " + Json(name).dump() + ")?.querySelector('.queue-row-state')?.textContent ?? ''");
  }

  // Presses "+ Kestrel files" and chooses `name` from the inbox in the native dialog.
  void choose(const std::string& name) {
    act("button('+ Kestrel files').click()");
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = kvtest::find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose files to seal");
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), inbox().c_str()));
    const std::filesystem::path file = inbox() / name;
    const auto select_file = [&](GtkFileChooser* files) { gtk_file_chooser_select_filename(files, file.c_str()); };
    select_file(GTK_FILE_CHOOSER(chooser));
    ASSERT_TRUE(kvtest::accept_chooser(chooser, {file}, select_file)) << name;
  }

  // The catalogue's asset sealed from `filename`; null when there is none.
  Json asset_named(const std::string& filename) {
    const std::string text = kvtest::read_file(archive_root() / "index.json");
    const Json index = text.empty() ? Json() : Json::parse(text, nullptr, false);
    if (!index.is_object()) return Json();
    for (const auto& asset : index.value("assets", Json::array())) {
      if (asset.value("filename", "") == filename) return asset;
    }
    return Json();
  }

  std::optional<kvtest::FakeBackend> backend_;
};

TEST_F(SealingWindow, TwoFilesChosenInTheDialogAreSealedWithProgressIntoPackagesOnDisk) {
  open_signed_out();
  wait_for_catalogue();
  write_text(inbox() / "minutes.txt", "Minutes of the hearing.\n");
  write_text(inbox() / "ruling.txt", std::string(200000, 'r'));
  // Every step line a queue row shows is noted.
  act(R"(window.__steps = new Set();
         new MutationObserver(() => {
           for (const step of document.querySelectorAll('.queue-row-step')) window.__steps.add(step.textContent);
         }).observe(document.body, { subtree: true, childList: true, characterData: true }))");
  choose("minutes.txt");
  choose("ruling.txt");

  ASSERT_TRUE(wait_for("document.querySelectorAll('.queue-row-sealed').length === 2")) << page("document.body.innerText");
  EXPECT_EQ(row_state("minutes.txt"), Json("Kestreled — Local").dump());
  EXPECT_EQ(row_state("ruling.txt"), Json("Kestreled — Local").dump());
  EXPECT_EQ(page("window.__steps.has('Queued') || window.__steps.has('Checking the file') || window.__steps.has('Hashing the file')"),
            "true") << page("[...window.__steps]");
  EXPECT_TRUE(wait_for("document.querySelector('.queue-summary-line')?.textContent === '2 Kestreled'"));
  // The last one sealed is selected, with the sign-in note of a seal made signed out.
  EXPECT_TRUE(wait_for("/ is in your Archive and selected\\.$/.test(document.querySelector('.stage-notice')?.textContent)"));
  EXPECT_TRUE(wait_for("document.body.innerText.includes('Sign in to anchor this Kestrel on Polygon.')"));

  for (const std::string name : {"minutes.txt", "ruling.txt"}) {
    Json asset;
    ASSERT_TRUE(spin_until([&] { return (asset = asset_named(name)).is_object(); })) << name;
    EXPECT_EQ(asset["sealStatus"], "sealed-local") << name;
    EXPECT_TRUE(std::filesystem::is_directory(archive_root() / "assets" / asset["id"].get<std::string>())) << name;
  }
}

TEST_F(SealingWindow, AVideoOneByteOverTwoGibibytesIsRefusedWithTheBackEndsSentence) {
  open_signed_out();
  wait_for_catalogue();
  const std::filesystem::path video = inbox() / "hearing.mp4";
  write_text(video, "");
  std::filesystem::resize_file(video, kTwoGiB + 1);  // sparse: nothing is written

  choose("hearing.mp4");
  const std::string sentence = "This video is over 2 GB. The lab seals video up to 2 GB.";
  ASSERT_TRUE(wait_for("document.querySelector('.queue-row-failed [role=alert]')?.textContent === " + Json(sentence).dump()))
      << page("document.body.innerText");
  EXPECT_EQ(row_state("hearing.mp4"), Json("Failed").dump());
  EXPECT_EQ(page("document.querySelector('.queue-row-failed button') === null"), "true") << "no Retry without a path";
  EXPECT_EQ(page("document.querySelector('.stage-notice')?.textContent"), Json("hearing.mp4 was not added. " + sentence).dump());
  EXPECT_TRUE(asset_named("hearing.mp4").is_null());
}

TEST_F(SealingWindow, SignedInASealTurnsPendingThenAnchoredWhenTheBackendConfirmsIt) {
  open_with_backend();
  act("fill('#login-email', 'Ada@Example.com'); button('Email a code').click()");
  ASSERT_TRUE(wait_for("document.body.innerText.includes('Enter the 6-digit code from your email.')"))
      << page("document.body.innerText");
  act("fill('#login-code', '246810'); button('Sign in').click()");
  ASSERT_TRUE(wait_for("location.pathname === '/home'")) << page("document.body.innerText");
  act("location.assign('/archive')");
  ASSERT_TRUE(wait_for("document.querySelector('.app-frame')")) << page("document.body.innerText");
  wait_for_catalogue();
  // Every status a tile shows and every notification the page asks for are noted.
  act(R"(window.__statuses = new Set();
         window.__notes = [];
         document.addEventListener('kestrel:call', (event) => {
           const call = JSON.parse(event.detail);
           if (call.cmd === 'plugin:notification|notify') window.__notes.push(call.args);
         });
         new MutationObserver(() => {
           for (const tile of document.querySelectorAll('[id^="asset-"]')) window.__statuses.add(tile.getAttribute('aria-label'));
         }).observe(document.body, { subtree: true, childList: true, attributes: true }))");

  write_text(inbox() / "exhibit.txt", "Exhibit A.\n");
  choose("exhibit.txt");
  Json asset;
  ASSERT_TRUE(spin_until([&] {
    asset = asset_named("exhibit.txt");
    return asset.is_object() && asset["anchorReference"].is_string() &&
           asset["anchorReference"].get<std::string>().starts_with("0x");
  }, std::chrono::milliseconds(30000))) << page("document.body.innerText");
  ASSERT_TRUE(spin_until([&] { return asset_named("exhibit.txt").value("sealStatus", "") == "anchored-polygon"; },
                         std::chrono::milliseconds(40000)))
      << asset_named("exhibit.txt").dump() << page("document.body.innerText");
  ASSERT_TRUE(wait_for("[...window.__statuses].some((label) => label?.endsWith('exhibit.txt · Anchored — Polygon'))"))
      << page("[...window.__statuses]");
  EXPECT_EQ(page("[...window.__statuses].some((label) => label?.endsWith('exhibit.txt · Pending Anchor'))"), "true")
      << page("[...window.__statuses]");
  EXPECT_EQ(page("window.__notes"), R"([{"title":"Your file is Kestreled"}])");
}

}  // namespace
