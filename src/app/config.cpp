/*
 * Settings and the embedded site are turned into one Context holding the window list, the content
 * policy and the command permissions. The build_context functions assemble it; the remaining
 * functions only read it. For a page, policy_for_page joins the stored policy with that page's
 * script hashes into header text. For a command, find_permission picks the entry and url_in_scope
 * then tests a URL against that entry's patterns.
 */
#include "app/config.h"

#include <algorithm>

namespace kv::app {
namespace {

// Playback previews appear in pictures and media, never in script requests ("connect-src").
const std::vector<std::string> kMediaSources = {
    "'self'", "asset:", "data:", "blob:", "http://asset.localhost", "https://asset.localhost",
    std::string(kPlaybackOrigin)};

// The built-in commands the pages call; every other built-in command is refused.
constexpr std::string_view kGrantedCommands[] = {
    "plugin:app|version",                       // update check and account panel
    "plugin:event|listen",                      // back-end events, drops, focus changes
    "plugin:event|unlisten",
    "plugin:event|emit",                        // window events between the pages
    "plugin:dialog|message",                    // alerts and OK/Cancel questions
    "plugin:notification|is_permission_granted",
    "plugin:notification|request_permission",
    "plugin:notification|notify",
};

// Kept out of the list above because its entry carries URL patterns, while those commands get an
// empty scope.
constexpr std::string_view kOpenUrl = "plugin:opener|open_url";

}  // namespace

ContentSecurityPolicy make_content_security_policy(std::string_view backend_host) {
  std::vector<std::string> connect = {"'self'", "ipc:", "http://ipc.localhost"};
  if (!backend_host.empty()) {
    connect.push_back("https://" + std::string(backend_host));
    connect.push_back("wss://" + std::string(backend_host));
  }
  const std::string playback(kPlaybackOrigin);
  ContentSecurityPolicy policy;
  // Fetch directives not listed here fall back to default-src, which allows the app's own origin
  // only. compose_policy writes the entries in this order.
  policy.directives = {
      {"base-uri", {"'self'"}},
      {"connect-src", connect},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:"}},
      {"form-action", {"'self'"}},
      {"frame-src", {playback}},
      {"img-src", kMediaSources},
      {"media-src", kMediaSources},
      {"object-src", {playback}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"worker-src", {"'self'", "blob:"}},
  };
  // Browsers ignore 'unsafe-inline' in a directive that also holds a hash, so inline styles work
  // only while style-src has none.
  policy.hash_exceptions = {"style-src"};
  return policy;
}

CommandPermissions make_command_permissions(std::string_view maker_web_host) {
  const std::vector<std::string> main_only = {std::string(kMainWindowLabel)};
  CommandPermissions permissions;
  for (std::string_view key : kGrantedCommands) permissions.allowed.push_back({std::string(key), main_only, {}});
  // The command is granted even when no host is set, but its scope is then empty and url_in_scope
  // turns down every URL.
  Permission open_url{std::string(kOpenUrl), main_only, {}};
  if (!maker_web_host.empty()) {
    for (const char* page : {"/download/mac", "/download/windows"}) {
      const std::string base = "https://" + std::string(maker_web_host) + page;
      open_url.url_scope.push_back(base);
      open_url.url_scope.push_back(base + "/*");
    }
  }
  permissions.allowed.push_back(std::move(open_url));
  return permissions;
}

Context build_context(const platform::Settings& settings, const EmbeddedSite& site) {
  Context context;
  WindowConfig main_window;
#ifndef NDEBUG
  main_window.developer_tools = true;
#endif
  context.windows.push_back(main_window);
  context.policy = make_content_security_policy(settings.backend_host);
  context.permissions = make_command_permissions(settings.maker_web_host);
  context.settings = settings;
  // Only the address is stored, so the site must outlive the Context and its copies.
  context.site = &site;
  return context;
}

Context build_context() { return build_context(platform::built_settings(), embedded_site()); }

// The result points into context.windows, so it is valid only while that vector is unchanged; null
// means no window has the label.
const WindowConfig* find_window(const Context& context, std::string_view label) {
  for (const WindowConfig& window : context.windows) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

std::string compose_policy(const ContentSecurityPolicy& policy, std::span<const std::string_view> global_hashes,
                           std::span<const std::string_view> page_hashes) {
  std::string text;
  for (const CspDirective& directive : policy.directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const std::string& source : directive.sources) text += " " + source;
    const bool excepted = std::find(policy.hash_exceptions.begin(), policy.hash_exceptions.end(), directive.name) !=
                          policy.hash_exceptions.end();
    // Hashes are appended as they stand, so they must already be in CSP source form, quotes
    // included. With global hash A and page hash B, "script-src 'self'" becomes "script-src 'self'
    // A B".
    if (directive.name == "script-src" && !excepted) {
      for (std::string_view hash : global_hashes) (text += " ") += hash;
      for (std::string_view hash : page_hashes) (text += " ") += hash;
    }
  }
  return text;
}

std::string policy_for_page(const Context& context, std::string_view page_path) {
  // Without a site there are no hashes to add, and the policy is written from its directives
  // alone.
  if (!context.site) return compose_policy(context.policy, {}, {});
  return compose_policy(context.policy, context.site->global_script_hashes,
                        page_script_hashes(*context.site, page_path));
}

const Permission* find_permission(const CommandPermissions& permissions, std::string_view key,
                                  std::string_view window) {
  for (const Permission& permission : permissions.allowed) {
    // A matching key is not enough: if the entry does not name the window, the search goes on, so
    // a later entry for the same key can still grant it.
    if (permission.key != key) continue;
    if (std::find(permission.windows.begin(), permission.windows.end(), window) != permission.windows.end()) {
      return &permission;
    }
  }
  return nullptr;
}

bool url_in_scope(const Permission& permission, std::string_view url) {
  for (std::string_view pattern : permission.url_scope) {
    if (pattern.ends_with("/*")) {
      const std::string_view prefix = pattern.substr(0, pattern.size() - 1);  // keeps the "/"
      if (url.starts_with(prefix)) return true;
    } else if (url == pattern) {
      return true;
    }
  }
  return false;
}

}  // namespace kv::app
