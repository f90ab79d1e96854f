// "Save Certificate" in a real window (run on a private X display by with-display.sh) with the real
// commands and the GTK save dialog answered by the test: the welcome sample's certificate is written
// where the dialog says, holds the sample's digest, and the page says where it went.
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app_window.h"

namespace {

using kv::commands::Json;
using kvtest::spin_until;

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

class CertificateWindow : public kvtest::AppWindow {
 protected:
  // The text of an element of the page, as JSON (null while there is none).
  Json text_of(const std::string& selector) {
    return Json::parse(page("document.querySelector(" + Json(selector).dump() + ")?.textContent ?? null"), nullptr, false);
  }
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
  ASSERT_TRUE(spin_until([&] { return (chooser = kvtest::find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }))
      << page("document.body.innerText");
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
  ASSERT_TRUE(kvtest::accept_chooser(chooser, {target}));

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
