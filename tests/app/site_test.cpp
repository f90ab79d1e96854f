// The embedded site: which stored file answers a request path, and what the built-in site holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/embedded_site.h"
#include "vault/welcome_samples.h"

namespace {

using kv::app::EmbeddedSite;
using kv::app::SiteFile;

// C++ has no arrays of length zero, so one byte stands in. The lookup tests never unpack it.
constexpr unsigned char kNoBytes[] = {0};

// A site with just these paths (sorted as the generator sorts them); their bytes do not matter here.
struct FixtureSite {
  // The paths are stored first, then the files made from them, then the site. All three are
  // members, so whatever the site refers to lasts as long as the fixture does.
  explicit FixtureSite(std::vector<std::string> names) : paths(std::move(names)) {
    for (const std::string& path : paths) files.push_back(SiteFile{path, kNoBytes});
    site.files = files;
  }
  std::vector<std::string> paths;
  std::vector<SiteFile> files;
  EmbeddedSite site;
};

// The fixture stores competing files on purpose. "/report" could be answered by report.html or
// report/index.html and must give the first, while "/archive" has neither an exact file nor an
// .html one and so reaches its index page. Whatever matches nothing, a malformed escape included,
// gets the root page.
TEST(SiteLookup, FollowsThePathThenHtmlThenIndexThenTheRootPage) {
  const FixtureSite fixture({"/404.html", "/archive/index.html", "/assets/app.js", "/index.html", "/notes",
                             "/notes.html", "/report.html", "/report/index.html"});
  const struct {
    const char* request;
    const char* answer;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/archive", "/archive/index.html"},
      {"/archive/", "/archive/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/notes", "/notes"},                  // the path itself wins over notes.html
      {"/report", "/report.html"},           // path + ".html" wins over report/index.html
      {"/404", "/404.html"},
      {"/no/such/page", "/index.html"},
      {"/%61rchive", "/archive/index.html"},  // percent-escapes are decoded
      {"/archive%2F", "/archive/index.html"},
      {"/bad%zzescape", "/index.html"},
      {"/index.html", "/index.html"},
  };
  for (const auto& [request, answer] : cases) {
    EXPECT_EQ(kv::app::resolve_site_path(fixture.site, request), answer) << request;
  }
}

// A known signature in the content comes first, so a .js name with GIF89a bytes is an image. Next
// comes the extension; if it promises a signed format that the bytes lack, the answer is
// application/octet-stream. Only a name without a known extension is judged by its text.
TEST(SiteLookup, MimeTypesFollowTheContentAndTheExtension) {
  // These samples hold NUL bytes, so their lengths are given explicitly; a string built from the
  // bare literal would end at the first NUL. The webp sample, for instance, is four groups of four
  // bytes, 16 in all. A length must be changed along with its literal.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
  const std::string icon("\0\0\1\0\1\0\x30\x30", 8);
  const std::string webp("RIFF\x24\0\0\0WEBPVP8 ", 16);
  const std::string binary("\x01\x02\x03\xFE", 4);
  const struct {
    const char* path;
    std::string bytes;
    const char* type;
  } cases[] = {
      // Text formats by their extension.
      {"/index.html", "<!DOCTYPE html><title>x</title>", "text/html"},
      {"/assets/index-1.js", "export const a = 1;", "text/javascript"},
      {"/assets/index-1.CSS", "body{}", "text/css"},
      {"/assets/index-1.js.map", "{}", "application/json"},
      {"/home/index.txt", "route data", "text/plain"},
      {"/brand/shield.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      // Signed formats by their content, whatever the name says.
      {"/samples/welcome-original.jpg", jpeg, "image/jpeg"},
      {"/favicon.ico", icon, "image/x-icon"},
      {"/assets/inter.woff2", "wOF2\0\1\0\0", "font/woff2"},
      {"/pictures/photo.jpg", png, "image/png"},
      {"/pictures/shot.webp", webp, "image/webp"},
      {"/assets/trick.js", "GIF89a=1;alert(1)", "image/gif"},
      {"/assets/notes.html", "%PDF-1.7\n", "application/pdf"},
      // A name that promises a signed format the content does not carry.
      {"/samples/empty.jpg", "", "application/octet-stream"},
      {"/assets/inter.woff2", "<html><script>x</script>", "application/octet-stream"},
      // No known extension: the content decides.
      {"/README", "Plain words, ünïcode.\n", "text/plain"},
      {"/page", "\xEF\xBB\xBF  <!doctype HTML><p>x", "text/html"},
      {"/drawing", "<?xml version='1.0'?>\n<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"/picture", png, "image/png"},
      {"/blob.bin", binary, "application/octet-stream"},
      {"/latin1", "caf\xE9", "application/octet-stream"},
      {"/.hidden", "", "text/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::app::site_mime_type(c.path, c.bytes), c.type) << c.path << " " << c.bytes;
  }
}

// Stored bytes that cannot be unpacked must give an error naming the file, not an empty or partial
// page.
TEST(SiteLookup, DamagedStoredBytesAreAnErrorNotAPage) {
  const unsigned char damaged[] = {0xff, 0xff, 0xff, 0xff};
  const SiteFile file{"/index.html", damaged};
  const auto bytes = kv::app::site_file_bytes(file);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "A page of this program is damaged: /index.html");
}

// The pages are looked up with find_site_file because answer_site_request would hide a missing
// one: it answers an unknown path with the root page.
TEST(EmbeddedSite, HoldsEveryRoutePageAndAnswersItDecompressed) {
  const EmbeddedSite& site = kv::app::embedded_site();
  for (const char* page : {"/index.html", "/home/index.html", "/welcome/index.html", "/login/index.html",
                           "/archive/index.html", "/certificate/index.html", "/certificate-studio/index.html",
                           "/proof-studio/index.html", "/404.html", "/404/index.html", "/_not-found/index.html",
                           "/favicon.ico", "/brand/kestrel-shield-compact.svg"}) {
    EXPECT_NE(kv::app::find_site_file(site, page), nullptr) << page;
  }
  const auto archive = kv::app::answer_site_request(site, "/archive");
  ASSERT_TRUE(archive.has_value()) << archive.error();
  EXPECT_EQ(archive->path, "/archive/index.html");
  EXPECT_EQ(archive->mime_type, "text/html");
  EXPECT_NE(archive->bytes.find("<title>Archive · KestrelVault</title>"), std::string::npos);

  // An unknown path is a success, not an error, so only the returned path and the title show that
  // the root page answered.
  const auto unknown = kv::app::answer_site_request(site, "/does-not-exist");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->path, "/index.html");
  EXPECT_NE(unknown->bytes.find("<title>KestrelVault</title>"), std::string::npos);
}

// Gives the program's picture bytes the same type as an answer's bytes, so the two can be compared
// directly.
std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EmbeddedSite, ServesTheWelcomePicturesWithTheBytesTheProgramSealsAndWrites) {
  const EmbeddedSite& site = kv::app::embedded_site();
  const struct {
    const char* path;
    std::string bytes;
  } pictures[] = {{"/samples/welcome-original.jpg", as_text(kv::vault::welcome_original_jpeg())},
                  {"/samples/welcome-altered.jpg", as_text(kv::vault::welcome_altered_jpeg())}};
  for (const auto& [path, bytes] : pictures) {
    const auto answer = kv::app::answer_site_request(site, path);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Rules out the root page, which would otherwise answer for a missing picture.
    EXPECT_EQ(answer->path, path);
    EXPECT_EQ(answer->mime_type, "image/jpeg") << path;
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
    // pictures.
    EXPECT_TRUE(answer->bytes == bytes) << path << " differs from the program's own picture";
  }
  // If both pictures were equal, serving one in place of the other would pass the loop above.
  EXPECT_NE(pictures[0].bytes, pictures[1].bytes);
}

TEST(EmbeddedSite, ServesTheReadingRoomDrawingsAndTheHashWorker) {
  const EmbeddedSite& site = kv::app::embedded_site();
  for (const char* name : {"arrow", "lockup-dark", "seal-large", "seal-medium", "seal-small", "shield-full"}) {
    const std::string path = std::string("/reading-room/") + name + ".svg";
    const auto answer = kv::app::answer_site_request(site, path);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->path, path) << "the drawing is missing and the root page answered";
    EXPECT_EQ(answer->mime_type, "image/svg+xml") << path;
    EXPECT_TRUE(answer->bytes.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=")) << path;
  }
  const auto worker = kv::app::answer_site_request(site, "/hash-worker.js");
  ASSERT_TRUE(worker.has_value()) << worker.error();
  EXPECT_EQ(worker->path, "/hash-worker.js");
  EXPECT_EQ(worker->mime_type, "text/javascript");
  // Looks for the digest call itself, which shows that the worker's real script was unpacked and
  // served.
  EXPECT_NE(worker->bytes.find("crypto.subtle.digest('SHA-256'"), std::string::npos);
}

// The expected number is counted from the stored .js files, so adding a script needs no change
// here, but its hash must be in the global list.
TEST(EmbeddedSite, HasOneScriptHashPerScriptFile) {
  const EmbeddedSite& site = kv::app::embedded_site();
  std::size_t scripts = 0;
  for (const SiteFile& file : site.files) scripts += file.path.ends_with(".js") ? 1 : 0;
  // Without this, a site with no scripts and no hashes would pass as 0 equal to 0.
  ASSERT_GT(scripts, 0u);
  EXPECT_EQ(site.global_script_hashes.size(), scripts);
  for (std::string_view hash : site.global_script_hashes) {
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
    // A SHA-256 digest is 32 bytes, which is 44 characters in base64. With the 7 of "sha256-" and
    // the 2 quotes that makes 53.
    EXPECT_EQ(hash.size(), 53u) << hash;
  }
}

}  // namespace
