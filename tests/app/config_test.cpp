// The configuration: the window, the exact policy text, and the built-in commands the pages may call.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"

namespace {

using namespace std::string_literals;

// Built from default settings, the context must hold exactly one window, and the label "main" must
// find it. The two ASSERT lines stop the test early, because the later lines dereference main and
// a null pointer there would crash the run instead of reporting a failure.
TEST(Configuration, DescribesOneMainWindow) {
  const kv::app::Context context = kv::app::build_context({}, kv::app::embedded_site());
  ASSERT_EQ(context.windows.size(), 1u);
  const kv::app::WindowConfig* main = kv::app::find_window(context, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "KestrelVault");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 520);
  EXPECT_FALSE(main->create_at_start);
  EXPECT_TRUE(main->centred);
  // The background is compared channel by channel: 0x0E, 0x1A, 0x2E is 14, 26, 46 in decimal, and
  // alpha 0xFF means fully opaque.
  EXPECT_EQ(main->background.red, 0x0E);
  EXPECT_EQ(main->background.green, 0x1A);
  EXPECT_EQ(main->background.blue, 0x2E);
  EXPECT_EQ(main->background.alpha, 0xFF);
  // An unknown label yields null. The lookup must not fall back to the only window there is.
  EXPECT_EQ(kv::app::find_window(context, "other"), nullptr);
  EXPECT_EQ(context.identity.version, "0.1.7");
  EXPECT_EQ(context.identity.identifier, "com.kestrel.vault");
}

// img-src and media-src must list these same sources in this order, so the expected text takes
// both from here.
constexpr std::string_view kMedia =
    "'self' asset: data: blob: http://asset.localhost https://asset.localhost http://127.0.0.1:47631";

// The whole text is compared, so the order of the directives, the order of the sources inside each
// one, the "; " between them and the missing separator at the end all count. Changing any of these
// in the composer means changing the expected string as well.
TEST(ContentSecurityPolicy, ComposesTheTwelveDirectivesWithTheScriptHashes) {
  // One host gives two connect-src entries, an https one for requests and a wss one for web
  // sockets.
  const auto policy = kv::app::make_content_security_policy("project.backend.example");
  // The global and page hashes have different letters so that their order shows: script-src must
  // read 'self', then AAA and BBB from the global list, then PPP from the page.
  const std::vector<std::string_view> global = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::vector<std::string_view> page = {"'sha256-PPP='"};
  // The s suffix turns the joined literals before it into a std::string, which the + operators
  // need. kMedia is a string_view and is converted explicitly for the same reason.
  const std::string expected =
      "base-uri 'self'; "
      "connect-src 'self' ipc: http://ipc.localhost https://project.backend.example wss://project.backend.example; "
      "default-src 'self'; font-src 'self' data:; form-action 'self'; frame-src http://127.0.0.1:47631; "
      "img-src "s + std::string(kMedia) + "; media-src " + std::string(kMedia) +
      "; object-src http://127.0.0.1:47631; "
      "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-PPP='; "
      "style-src 'self' 'unsafe-inline'; worker-src 'self' blob:";
  EXPECT_EQ(kv::app::compose_policy(policy, global, page), expected);
}

TEST(ContentSecurityPolicy, LeavesTheBackendOutWhenTheBuildHasNone) {
  const auto policy = kv::app::make_content_security_policy("");
  const std::string text = kv::app::compose_policy(policy, {}, {});
  // The search text runs on into "; default-src", which pins the end of connect-src. Any source
  // left over from the empty host would stand between the two and break the match.
  EXPECT_NE(text.find("connect-src 'self' ipc: http://ipc.localhost; default-src"), std::string::npos) << text;
  EXPECT_EQ(text.find("https://;"), std::string::npos);
}

// Browsers ignore 'unsafe-inline' in a directive that also carries a hash, so a hash added to
// style-src would switch inline styles off. The same list is passed as global and page hashes to
// show that neither reaches it.
TEST(ContentSecurityPolicy, StyleSourcesNeverGetHashes) {
  auto policy = kv::app::make_content_security_policy("");
  const std::vector<std::string_view> global = {"'sha256-AAA='"};
  const std::string text = kv::app::compose_policy(policy, global, global);
  EXPECT_NE(text.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  // Excepting script-src too keeps it bare.
  policy.hash_exceptions.push_back("script-src");
  // The match succeeds only if nothing stands between 'self' and the next directive, although both
  // hash lists are still passed in.
  EXPECT_NE(kv::app::compose_policy(policy, global, global).find("script-src 'self'; style-src"), std::string::npos);
}

// Only the presence of each global hash is checked, not its place, so hashes that the page adds
// itself do not disturb the result.
TEST(ContentSecurityPolicy, APageOfTheSiteGetsEveryGlobalHash) {
  const kv::app::Context context = kv::app::build_context({}, kv::app::embedded_site());
  const std::string text = kv::app::policy_for_page(context, "/home/index.html");
  for (std::string_view hash : kv::app::embedded_site().global_script_hashes) {
    EXPECT_NE(text.find(std::string(hash)), std::string::npos) << hash;
  }
}

// A permission is looked up by command and window label together. Each granted command is
// therefore asked for twice: it must be found for "main" and be null for "other".
TEST(CommandPermissions, GrantOnlyTheBuiltInCommandsThePagesUseToWindowMain) {
  const auto permissions = kv::app::make_command_permissions("maker.example");
  for (const char* granted : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                              "plugin:event|emit", "plugin:dialog|message", "plugin:notification|notify",
                              "plugin:notification|is_permission_granted",
                              "plugin:notification|request_permission", "plugin:opener|open_url"}) {
    EXPECT_NE(kv::app::find_permission(permissions, granted, "main"), nullptr) << granted;
    EXPECT_EQ(kv::app::find_permission(permissions, granted, "other"), nullptr) << granted;
  }
  // Several refused names share a plugin with a granted one: dialog|message is granted, while
  // dialog|open and dialog|ask are not. The trailing space after version shows that names are
  // compared exactly, without trimming.
  for (const char* refused : {"plugin:window|set_size", "plugin:window|close", "plugin:dialog|open",
                              "plugin:dialog|ask", "plugin:webview|internal_toggle_devtools", "plugin:tray|new",
                              "plugin:app|version ", "seal_media_file"}) {
    EXPECT_EQ(kv::app::find_permission(permissions, refused, "main"), nullptr) << refused;
  }
}

TEST(CommandPermissions, TheOpenerAdmitsOnlyTheTwoDownloadPages) {
  const auto permissions = kv::app::make_command_permissions("maker.example");
  const kv::app::Permission* opener = kv::app::find_permission(permissions, "plugin:opener|open_url", "main");
  ASSERT_NE(opener, nullptr);
  // The refused rows are near misses. "macintosh" begins with "mac" but is another path segment,
  // whereas "windows/0.1.8" lies below an admitted page. One row lengthens the host name, and
  // another puts the maker's host before an @, where it is only user information and the real host
  // follows.
  const struct {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://maker.example/download/mac", true},
      {"https://maker.example/download/windows", true},
      {"https://maker.example/download/windows/0.1.8", true},
      {"https://maker.example/download/mac/", true},
      {"https://maker.example/download/linux", false},
      {"https://maker.example/download/macintosh", false},
      {"http://maker.example/download/mac", false},
      {"https://maker.example.evil/download/mac", false},
      {"https://maker.example@evil.example/download/mac", false},
      {"mailto:someone@example.com", false},
      {"https://maker.example/", false},
  };
  for (const auto& [url, admitted] : cases) EXPECT_EQ(kv::app::url_in_scope(*opener, url), admitted) << url;

  // With no maker host the command is still granted, but its scope admits nothing, not even an
  // address whose host is empty like the setting.
  const auto without_host = kv::app::make_command_permissions("");
  const auto* closed = kv::app::find_permission(without_host, "plugin:opener|open_url", "main");
  ASSERT_NE(closed, nullptr);
  EXPECT_FALSE(kv::app::url_in_scope(*closed, "https:///download/mac"));
}

// The backend host and the maker's web host come from their own fields of the build's settings; the
// other fields (domain, key) reach neither the policy nor the opener.
TEST(Configuration, TakesEachHostFromItsOwnSetting) {
  // Every field gets its own value, so a mix-up between two of them shows in the checks below.
  kv::platform::Settings settings;
  settings.backend_host = "project.backend.example";
  settings.backend_domain = "functions.backend.example";
  settings.public_api_key = "public-key";
  settings.maker_web_host = "maker.example";
  const kv::app::Context context = kv::app::build_context(settings, kv::app::embedded_site());
  const std::string policy = kv::app::compose_policy(context.policy, {}, {});
  EXPECT_NE(policy.find("connect-src 'self' ipc: http://ipc.localhost https://project.backend.example "
                        "wss://project.backend.example; default-src"),
            std::string::npos)
      << policy;
  EXPECT_EQ(policy.find("functions.backend.example"), std::string::npos);
  const kv::app::Permission* opener = kv::app::find_permission(context.permissions, "plugin:opener|open_url", "main");
  ASSERT_NE(opener, nullptr);
  EXPECT_TRUE(kv::app::url_in_scope(*opener, "https://maker.example/download/mac"));
  EXPECT_EQ(context.settings.public_api_key, "public-key") << "the settings travel whole to the commands";
}

}  // namespace
