// The embedded site: which stored file answers a request path, and what the built-in site holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/embedded_site.h"

namespace {

using kv::app::EmbeddedSite;
using kv::app::SiteFile;

constexpr unsigned char kNoBytes[] = {0};

// A site with just these paths (sorted as the generator sorts them); their bytes do not matter here.
struct FixtureSite {
  explicit FixtureSite(std::vector<std::string> names) : paths(std::move(names)) {
    for (const std::string& path : paths) files.push_back(SiteFile{path, kNoBytes});
    site.files = files;
  }
  std::vector<std::string> paths;
  std::vector<SiteFile> files;
  EmbeddedSite site;
};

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

TEST(SiteLookup, MimeTypesFollowTheExtension) {
  EXPECT_EQ(kv::app::site_mime_type("/index.html"), "text/html");
  EXPECT_EQ(kv::app::site_mime_type("/assets/index-1.js"), "text/javascript");
  EXPECT_EQ(kv::app::site_mime_type("/assets/index-1.css"), "text/css");
  EXPECT_EQ(kv::app::site_mime_type("/assets/inter.woff2"), "font/woff2");
  EXPECT_EQ(kv::app::site_mime_type("/favicon.ico"), "image/x-icon");
  EXPECT_EQ(kv::app::site_mime_type("/brand/shield.svg"), "image/svg+xml");
  EXPECT_EQ(kv::app::site_mime_type("/README"), "application/octet-stream");
}

TEST(SiteLookup, DamagedStoredBytesAreAnErrorNotAPage) {
  const unsigned char damaged[] = {0xff, 0xff, 0xff, 0xff};
  const SiteFile file{"/index.html", damaged};
  const auto bytes = kv::app::site_file_bytes(file);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "A page of this program is damaged: /index.html");
}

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

  const auto unknown = kv::app::answer_site_request(site, "/does-not-exist");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->path, "/index.html");
  EXPECT_NE(unknown->bytes.find("<title>KestrelVault</title>"), std::string::npos);
}

TEST(EmbeddedSite, HasOneScriptHashPerScriptFile) {
  const EmbeddedSite& site = kv::app::embedded_site();
  std::size_t scripts = 0;
  for (const SiteFile& file : site.files) scripts += file.path.ends_with(".js") ? 1 : 0;
  ASSERT_GT(scripts, 0u);
  EXPECT_EQ(site.global_script_hashes.size(), scripts);
  for (std::string_view hash : site.global_script_hashes) {
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
    EXPECT_EQ(hash.size(), 53u) << hash;
  }
}

}  // namespace
