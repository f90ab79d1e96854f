// The application configuration: the program's identity, its one window, the pages' content security
// policy, the shell's built-in commands the pages may call, and the embedded site. Built once at start,
// from constants and the build's settings only; nothing in it changes while the program runs.
//
// Context is a plain value, read-only after build_context(); every function here is pure and safe from
// any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/embedded_site.h"
#include "platform/places.h"

namespace kv::app {

inline constexpr std::string_view kProductName = "KestrelVault";
inline constexpr std::string_view kVersion = "0.1.7";
inline constexpr std::string_view kIdentifier = "com.kestrel.vault";
inline constexpr std::string_view kPackageName = "kestrelvault";
inline constexpr std::string_view kMainWindowLabel = "main";
// The local playback server: pages show its previews in frames, objects, pictures and media.
inline constexpr std::string_view kPlaybackOrigin = "http://127.0.0.1:47631";

struct Identity {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier{kIdentifier};
  std::string package_name{kPackageName};
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
};

// The description of a window; the configuration lists exactly one, "main".
struct WindowConfig {
  std::string label{kMainWindowLabel};
  std::string start_page = "index.html";
  std::string title{kProductName};
  int width = 1280, height = 800;          // inner size, logical pixels
  int min_width = 960, min_height = 520;   // no maximum, no initial position
  bool create_at_start = false;            // the setup hook creates it
  bool centred = true;
  bool dark_theme = true;
  Rgba background{0x0E, 0x1A, 0x2E, 0xFF};  // painted before the first page draws
  bool resizable = true;
  bool decorated = true;
  bool drag_drop = true;      // dropped files reach the program, never navigate the page
  bool zoom_hotkeys = false;
  bool developer_tools = false;  // on only in debug builds
};

// One policy directive, written as its name, a blank and its sources joined by blanks.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;
  // Directives that never get script hashes or nonces added.
  std::vector<std::string> hash_exceptions;
};

// A built-in command of the shell that the pages may call: "plugin:" + group + "|" + command.
struct Permission {
  std::string key;
  std::vector<std::string> windows;    // the windows allowed to call it
  std::vector<std::string> url_scope;  // for the URL opener: the admitted URL patterns ("/*" = any rest)
};

struct CommandPermissions {
  std::vector<Permission> allowed;
};

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  ContentSecurityPolicy policy;
  CommandPermissions permissions;
  platform::Settings settings;  // the build's; the policy and the opener's pages are made from them
  const EmbeddedSite* site = nullptr;
};

// The pages' policy: 12 directives in their fixed order; the backend host joins "connect-src" when set.
ContentSecurityPolicy make_content_security_policy(std::string_view backend_host);

// The built-in commands the pages use, each for window "main" only; the opener admits only the maker's
// two download pages (none without a web host).
CommandPermissions make_command_permissions(std::string_view maker_web_host);

// The whole configuration from explicit settings and site.
Context build_context(const platform::Settings& settings, const EmbeddedSite& site);
// The configuration of this program: the build's settings (platform::built_settings) and the embedded site.
Context build_context();

// The window description labelled `label`; nullptr when the configuration has none.
const WindowConfig* find_window(const Context& context, std::string_view label);

// The policy header text: every directive in order, "script-src" extended with the global and the page's
// script hashes (directives in hash_exceptions keep their sources), joined with "; ".
std::string compose_policy(const ContentSecurityPolicy& policy, std::span<const std::string_view> global_hashes,
                           std::span<const std::string_view> page_hashes);

// The policy header for the HTML page stored under `page_path`.
std::string policy_for_page(const Context& context, std::string_view page_path);

// The permission of built-in command `key` for window `window`; nullptr when it is not allowed.
const Permission* find_permission(const CommandPermissions& permissions, std::string_view key,
                                  std::string_view window);

// True when `url` matches one of the permission's URL patterns (exactly, or by prefix for "<x>/*").
bool url_in_scope(const Permission& permission, std::string_view url);

}  // namespace kv::app
