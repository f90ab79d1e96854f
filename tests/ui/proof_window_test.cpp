// The Proof Studio in a real window (run on a private X display by with-display.sh) with the real
// commands, the GTK dialogs and a temporary Archive root: the welcome sample is exported as a proof
// package, opened again with its pasted link, checked and extracted, and compared with a copy that is
// one byte off and with the altered sample.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_window.h"
#include "vault/welcome_samples.h"

namespace {

using kv::commands::Json;
using kvtest::spin_until;

// The first visible file chooser; nullptr while there is none.
GtkFileChooser* find_chooser() {
  GtkWidget* dialog = kvtest::find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  return dialog ? GTK_FILE_CHOOSER(dialog) : nullptr;
}

// Binary mode and stream buffer iterators keep every byte, so the extracted file can be compared
// exactly. A file that cannot be opened gives an empty vector instead of an error, and the
// comparison with the sample then fails.
std::vector<char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adds an outbox folder to the shared window fixture. Both kinds of file dialog are answered
// through answer_dialog; save_as and pick differ only in how they put their choice into the
// chooser.
class ProofWindow : public kvtest::AppWindow {
 protected:
  void SetUp() override {
    // The base class sets up first. The outbox must exist before a test starts, because the save
    // dialog is pointed at it and a stream that writes a file there does not create folders.
    AppWindow::SetUp();
    std::filesystem::create_directories(outbox());
  }

  void open(const std::string& path) {
    // Names under .invalid are reserved and never resolve, so a request to either host fails
    // instead of reaching a real server.
    kv::platform::Settings settings = kv::platform::built_settings();
    settings.backend_host = "backend.invalid";
    settings.maker_web_host = "maker.invalid";
    open_with(path, settings, settings, kv::app::embedded_site(), ".proof-stage");
  }

  std::filesystem::path outbox() { return temp_.path() / "outbox"; }

  // Waits for the native file dialog titled `title`, lets `fill` choose `chosen` in it, and accepts it
  // once it holds that choice.
  void answer_dialog(const char* title, const std::filesystem::path& chosen,
                     const std::function<void(GtkFileChooser*)>& fill) {
    // The wait stores the pointer it found, so the title check, the filling and the accepting all
    // act on the same dialog. A failed ASSERT leaves only this helper, and the calling test runs
    // on to its own next check.
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = find_chooser()) != nullptr; })) << title;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), title);
    fill(chooser);
    // The filling function is passed along as well, so the choice can be made again if the chooser
    // does not hold it yet.
    ASSERT_TRUE(kvtest::accept_chooser(GTK_WIDGET(chooser), {chosen}, fill)) << title;
  }
  void save_as(const char* title, const std::string& name) {
    answer_dialog(title, outbox() / name, [&](GtkFileChooser* chooser) {
      // The file does not exist yet, so a save dialog takes the folder and the typed name
      // separately; pick can name an existing file in one call.
      gtk_file_chooser_set_current_folder(chooser, outbox().c_str());
      gtk_file_chooser_set_current_name(chooser, name.c_str());
    });
  }
  void pick(const char* title, const std::filesystem::path& file) {
    answer_dialog(title, file, [&](GtkFileChooser* chooser) { gtk_file_chooser_set_filename(chooser, file.c_str()); });
  }
};

TEST_F(ProofWindow, AnExportedProofOpensWithItsLinkAndItsOriginalComesBackWhole) {
  open("/proof-studio");
  ASSERT_TRUE(wait_for("document.querySelector('.proof-bases button[aria-pressed=true]')?.textContent.includes('Sample')"))
      << page("document.body.innerText");
  // The sample's identifier, from the page's own catalogue.
  act(R"(window.__exported = null;
         const internals = window.__KESTREL_INTERNALS__;
         internals.invoke('list_local_archive', {}).then((index) => {
           const sample = index.assets.find((asset) => asset.origin === 'welcome-sample');
           return internals.invoke('export_kvxproof', { assetId: sample.id });
         }).then((value) => { window.__exported = value; }, (error) => { window.__exported = { error: String(error) }; }))");
  // The page's export call stays pending until this dialog is answered. Its outcome lands in
  // window.__exported, which starts as null, and a rejection is stored there too, so the wait
  // below ends on success and on failure.
  save_as("Send proof", "harbour.kvxproof");
  ASSERT_TRUE(wait_for("window.__exported")) << page("document.body.innerText");
  const Json exported = Json::parse(page("window.__exported"));
  ASSERT_FALSE(exported.contains("error")) << exported.dump();
  const std::filesystem::path proof = outbox() / "harbour.kvxproof";
  ASSERT_EQ(exported["path"], proof.string());
  const std::string link = exported["link"];
  const std::string key = exported["unlockKey"];
  // The key travels in the link's fragment, the part after '#', which a browser does not send to a
  // server.
  ASSERT_NE(link.find("#key="), std::string::npos) << link;

  act("button('Choose a .kvxproof file').click()");
  pick("Open proof", proof);
  // Json(...).dump() turns the path into a quoted and escaped string that can stand in the script
  // as a JavaScript literal.
  ASSERT_TRUE(wait_for("document.querySelector('.proof-path')?.textContent === " + Json(proof.string()).dump()))
      << page("document.querySelector('.open-proof').innerText");

  // The whole link is pasted; the field keeps only its key.
  act("fill('#open-proof-password', " + Json("  " + link + " ").dump() + ")");
  // The link was pasted with a space at each end, so equality with unlockKey shows that both the
  // blanks and the address in front of the key are gone. page() answers in JSON, hence the dump on
  // the expected side.
  EXPECT_EQ(page("document.querySelector('#open-proof-password').value"), Json(key).dump());
  act("button('Open and check').click()");
  ASSERT_TRUE(wait_for("document.querySelectorAll('.proof-row').length === 3"))
      << page("document.querySelector('.open-proof').innerText");
  const Json rows = Json::parse(page("[...document.querySelectorAll('.proof-row')].map((row) => row.textContent)"));
  EXPECT_EQ(rows[0], "File — confirmed. Decrypted media matches the fingerprint recorded in this package.") << rows.dump();
  // rfind with start position 0 can only match at the beginning, so this is a prefix test; the
  // wording after "confirmed. " is left open.
  EXPECT_EQ(rows[1].get<std::string>().rfind("Signature — confirmed. ", 0), 0u) << rows.dump();
  EXPECT_EQ(rows[2], "Date stamp (Polygon) — absent. This package has no date stamp on Polygon.") << rows.dump();
  // A missing date stamp does not spoil the verdict: with the file and the signature confirmed,
  // the whole package still counts as valid.
  EXPECT_EQ(page("document.querySelector('.open-proof').dataset.attest"), "\"valid\"");

  act("button('Extract original').click()");
  save_as("Extract original", "harbour-original.bin");
  const std::filesystem::path extracted = outbox() / "harbour-original.bin";
  ASSERT_TRUE(wait_for("document.querySelector('.proof-rows')?.textContent.includes(" +
                       Json("Original saved to " + extracted.string() + ". Drop that file").dump() + ")"))
      << page("document.querySelector('.open-proof').innerText");
  // The expected bytes come from the program's own built-in sample, not from the package, so an
  // error made in both export and extraction would still show.
  const auto original = kv::vault::welcome_original_jpeg();
  EXPECT_EQ(file_bytes(extracted), std::vector<char>(original.begin(), original.end()))
      << "the extracted original is the sealed sample byte for byte";
}

TEST_F(ProofWindow, ASuspectOneByteOffAndTheAlteredSampleAreShownAsDiffering) {
  open("/proof-studio");
  ASSERT_TRUE(wait_for("document.querySelector('.proof-bases button[aria-pressed=true]')?.textContent.includes('Sample')"))
      << page("document.body.innerText");
  const auto original = kv::vault::welcome_original_jpeg();
  std::vector<char> bytes(original.begin(), original.end());
  // Flipping the lowest bit changes the byte whatever its value, for example 0xD9 becomes 0xD8,
  // and the length stays the same. The only difference is therefore at the last offset.
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  const std::filesystem::path suspect = outbox() / "harbour-edited.jpg";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the dialog offers it.
  std::ofstream(suspect, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  act("button('Choose a suspect file').click()");
  pick("Choose a file to compare", suspect);
  ASSERT_TRUE(wait_for("document.querySelector('.proof-result')")) << page("document.querySelector('.proof-compare').innerText");
  EXPECT_EQ(page("document.querySelector('.proof-result .chip').textContent"), "\"The files differ\"");
  EXPECT_EQ(page("document.querySelector('.proof-pane:nth-child(2) figcaption').textContent"),
            Json("Suspect file harbour-edited.jpg").dump());
  const std::string line = Json::parse(page("document.querySelector('.proof-count').textContent"));
  // Offsets count from zero: in a file of 1000 bytes the changed byte is at 999. The full stop in
  // the searched text keeps 999 from matching a longer number such as 9990.
  EXPECT_NE(line.find(" First differing byte at offset " + std::to_string(bytes.size() - 1) + "."), std::string::npos) << line;
  EXPECT_EQ(page("document.querySelector('[aria-label=Inspector] .chip').textContent"), "\"Mismatch\"");

  // The altered welcome picture that the listing keeps in the Archive root is a suspect without a dialog.
  act("button('Try the altered sample').click()");
  // The first comparison has already put a .proof-result on the page, so waiting for that element
  // could pass on the old result. The caption changes with the suspect and shows that the new
  // comparison is in place.
  ASSERT_TRUE(wait_for("document.querySelector('.proof-pane:nth-child(2) figcaption')?.textContent === "
                       "'Suspect file welcome-altered.jpg'"))
      << page("document.querySelector('.proof-compare').innerText");
  EXPECT_EQ(page("document.querySelector('.proof-result .chip').textContent"), "\"The files differ\"");
  EXPECT_EQ(page("document.querySelector('.proof-compare [role=alert]')"), "null");
}

}  // namespace
