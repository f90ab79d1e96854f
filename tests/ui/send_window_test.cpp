// Send proof and the account area in a real window (run on a private X display with a throw-away
// keyring by with-display.sh and with-keyring.sh) with the real commands, the GTK dialogs and the
// Secret Service: the welcome sample is sent through the native save dialog, which leaves the proof
// package and its cover sheet on disk, and the account area shows the key the keyring holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_window.h"
#include "vault/credentials.h"
#include "vault/signing_key.h"

namespace {

using kv::commands::Json;
using kvtest::spin_until;

// Entries of this test's own schema, so a developer's real signing key is never read or replaced.
constexpr const char* kTestSchema = "com.kestrel.vault.send-window-test";

GtkWidget* visible_file_chooser() { return kvtest::find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG); }

std::string short_address(const std::string& address) {
  return address.size() > 14 ? address.substr(0, 8) + "…" + address.substr(address.size() - 4) : address;
}

class SendWindow : public kvtest::AppWindow {
 protected:
  void SetUp() override {
    AppWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* keyring = std::getenv("KV_KEYRING_AVAILABLE");
    if (!keyring || std::string(keyring) != "1") GTEST_SKIP() << "needs a keyring (run through with-keyring.sh)";
    clear_keys();
  }
  void TearDown() override { clear_keys(); }

  void clear_keys() {
    for (const char* account : {kv::vault::kSigningKeyAccount, kv::vault::kStagedSigningKeyAccount}) {
      (void)keyring_.remove(kv::vault::credential_target_name(kv::vault::kCredentialService, account));
    }
  }

  kv::platform::CredentialStore credential_store() override { return keyring_; }

  std::string key_line() { return page("document.querySelector('.account-key .account-line')?.textContent ?? ''"); }

  // The welcome sample the page's first listing seeded, read from the index.json under the temporary folders.
  Json welcome_sample() {
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(temp_.path(), error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
      if (entry->path().filename() != "index.json") continue;
      const std::string text = kvtest::read_file(entry->path());
      const Json index = Json::parse(text, nullptr, false);
      if (!index.is_object()) continue;
      for (const auto& asset : index.value("assets", Json::array())) {
        if (asset.value("origin", "") == "welcome-sample") return asset;
      }
    }
    return Json();
  }

  kv::platform::CredentialStore keyring_ = kv::platform::secret_service_store(kTestSchema);
};

TEST_F(SendWindow, TheKeyLineShowsTheKeyringsKeyAndNoKeyBeforeOneIsMade) {
  open("/archive");
  ASSERT_TRUE(wait_for("document.querySelector('.account-key .account-line')?.textContent.startsWith('No signing key yet.')"))
      << key_line();
  EXPECT_EQ(key_line(), Json("No signing key yet. One is made on this PC when you make your first signed proof.").dump());

  const auto made = kv::vault::get_or_create_secret(keyring_, kv::vault::kSigningKeyAccount, kv::vault::kSigningKeyLabel,
                                                    kv::vault::kCredentialPlace);
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto status = kv::vault::signing_key_status(keyring_);
  ASSERT_TRUE(status.has_value() && status->has_value());
  const std::string expected = short_address((*status)->address) + " · Credential Manager";

  act("location.reload()");
  ASSERT_TRUE(wait_for("document.querySelector('.account-key .account-line')?.textContent === " + Json(expected).dump()))
      << key_line();
}

TEST_F(SendWindow, SendProofOfTheWelcomeSampleWritesTheProofAndItsCoverSheet) {
  open("/archive");
  Json sample;
  ASSERT_TRUE(spin_until([&] { return (sample = welcome_sample()).is_object(); }));
  const std::string id = sample["id"];
  ASSERT_TRUE(wait_for("document.querySelector('.rail-library-row')")) << page("document.body.innerText");
  act("window.dispatchEvent(new CustomEvent('kestrel-view', { detail: { id: " + Json(id).dump() + " } }))");
  ASSERT_TRUE(wait_for("document.querySelector('[aria-label=\"Send Proof title\"]')")) << page("document.body.innerText");

  const std::filesystem::path outbox = temp_.path() / "outbox";
  std::filesystem::create_directories(outbox);
  act("button('Send proof').click()");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = visible_file_chooser()) != nullptr; })) << page("document.body.innerText");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Send proof");
  const std::string proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_TRUE(proposed.ends_with(".kvxproof")) << proposed;
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), outbox.c_str()));
  ASSERT_TRUE(kvtest::accept_chooser(chooser, {outbox / proposed}));

  const std::filesystem::path proof = outbox / proposed;
  ASSERT_TRUE(wait_for("document.querySelector('.send-result')?.textContent.startsWith(" +
                       Json("Proof saved to " + proof.string() + ". Signed by 0x").dump() + ")"))
      << page("document.body.innerText");
  const std::string stem = proof.stem().string();
  const std::string cover_line = "Cover sheet saved next to your proof: " + stem + "-cover-sheet.pdf";
  ASSERT_TRUE(wait_for("document.querySelector('.send-result')?.textContent.includes(" + Json(cover_line).dump() + ")"))
      << page("document.querySelector('.send-result').textContent");

  ASSERT_TRUE(std::filesystem::is_regular_file(proof));
  EXPECT_GT(std::filesystem::file_size(proof), std::uint64_t(sample["byteSize"].get<std::uint64_t>()));
  const std::string cover = kvtest::read_file(outbox / (stem + "-cover-sheet.pdf"));
  EXPECT_TRUE(cover.starts_with("%PDF-")) << cover.substr(0, 16);

  // The key the export made is the one the keyring now holds, and it signed the proof.
  const auto status = kv::vault::signing_key_status(keyring_);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(page("document.querySelector('.send-result p').textContent"),
            Json("Proof saved to " + proof.string() + ". Signed by " + (*status)->address + ".").dump());
}

}  // namespace
