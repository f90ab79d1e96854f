// "Save Certificate" in a real window (run on a private X display by with-display.sh) with the real
// commands and the GTK save dialog answered by the test: the welcome sample's certificate is written
// where the dialog says, holds the sample's digest, and the page says where it went.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
#include "platform/credential_store.h"
#include "page_driver.h"
#include "support/temp_dir.h"

namespace {

using kv::commands::Json;
using kvtest::kPageHelpers;
using kvtest::run_in_page;
using kvtest::spin_until;

GtkWidget* visible_file_chooser() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = toplevels; item && !found; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// The text poppler reads from a PDF; empty when it cannot read one.
std::string pdf_text(const std::filesystem::path& pdf) {
  const std::string command = "pdftotext -enc UTF-8 '" + pdf.string() + "' - 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string text;
  std::array<char, 4096> chunk{};
  for (std::size_t read; (read = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0;) text.append(chunk.data(), read);
  return text;
}

class CertificateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through with-display.sh)";
    setenv("LOCALAPPDATA", (temp_.path() / "local").c_str(), 1);
    setenv("APPDATA", (temp_.path() / "roaming").c_str(), 1);
    setenv("HOME", (temp_.path() / "home").c_str(), 1);
    std::filesystem::create_directories(temp_.path() / "home");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void open(const std::string& path) {
    kv::platform::Settings settings = kv::platform::built_settings();
    settings.backend_host = "backend.invalid";
    settings.maker_web_host = "maker.invalid";
    context_ = kv::app::build_context(settings, kv::app::embedded_site());
    app_.credential_store = keys_.store();
    app_.settings = settings;
    app_.app_version = "0.1.7";
    frame_.emplace(app_, kv::commands::build_command_table());
    shell_.emplace(*context_, app_, *frame_);
    app_.events = shell_->events();
    app_.dialogs = kv::app::make_gtk_dialogs([this] { return shell_->window(); });
    ASSERT_TRUE(shell_->open_main_window(nullptr, path).has_value());
    ASSERT_TRUE(wait_for("document.querySelector('.app-frame')")) << page("document.body.innerText");
  }

  std::string page(const std::string& expression) {
    return run_in_page(shell_->web_view(), std::string(kPageHelpers) + "return " + expression + ";");
  }
  void act(const std::string& statements) {
    ASSERT_EQ(run_in_page(shell_->web_view(), std::string(kPageHelpers) + statements + "; return true;"), "true")
        << statements;
  }
  bool wait_for(const std::string& condition) {
    return spin_until([&] { return page("Boolean(" + condition + ")") == "true"; });
  }

  // The text of an element of the page, as JSON (null while there is none).
  Json text_of(const std::string& selector) {
    return Json::parse(page("document.querySelector(" + Json(selector).dump() + ")?.textContent ?? null"), nullptr, false);
  }

  kvtest::TempDir temp_;
  kv::platform::InMemoryCredentialStore keys_;
  kv::commands::App app_;
  std::optional<kv::app::Context> context_;
  std::optional<kv::commands::CommandFrame> frame_;
  std::optional<kv::app::Shell> shell_;
};

TEST_F(CertificateWindow, SaveCertificateWritesThePdfWhereTheDialogSays) {
  // The first listing seeds the welcome sample, which the page shows when nothing is selected.
  open("/certificate-studio");
  ASSERT_TRUE(wait_for("document.querySelector('.certificate-id')")) << page("document.body.innerText");
  const std::string id = text_of(".certificate-id");
  const std::string digest = text_of(".certificate-digest .digest");
  const std::string file_name = text_of(".certificate-file");
  ASSERT_EQ(digest.size(), 64u);

  act("location.assign('/certificate-studio?asset=' + encodeURIComponent(" + Json(id).dump() + "))");
  ASSERT_TRUE(wait_for("location.search.startsWith('?asset=') && document.querySelector('.app-frame') && "
                       "document.querySelector('.certificate-id')?.textContent === " + Json(id).dump()))
      << page("document.body.innerText");
  act("button('Save Certificate').click()");

  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = visible_file_chooser()) != nullptr; })) << page("document.body.innerText");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Save certificate");
  gchar* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  const std::string proposed_name = proposed ? proposed : "";
  g_free(proposed);
  EXPECT_EQ(proposed_name, file_name.substr(0, file_name.rfind('.')) + " certificate.pdf");
  EXPECT_EQ(page("document.querySelector('.certificate-inspector button.primary')?.textContent"),
            Json("Saving Certificate…").dump());

  const std::filesystem::path folder = temp_.path() / "papers";
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / "harbour certificate.pdf";
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str()));
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), target.filename().c_str());
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

  ASSERT_TRUE(wait_for("document.querySelector('.certificate-inspector .notice')?.textContent.startsWith(" +
                       Json("Certificate saved to " + target.string() + ".").dump() + ")"))
      << page("document.body.innerText");
  ASSERT_TRUE(std::filesystem::is_regular_file(target));
  const std::string text = pdf_text(target);
  EXPECT_NE(text.find(digest), std::string::npos) << text;
  EXPECT_NE(text.find("Kestreled — Local"), std::string::npos) << text;
  EXPECT_EQ(kvtest::read_file(target).substr(0, 5), "%PDF-");
}

}  // namespace
