// The web view's folders under the local app data folder, and the clean-up of its caches when the
// program's version changes.
//
// The web view keeps its profile (local storage, cookies, databases) in "EBWebView/Default" and its
// HTTP cache in "EBWebView/Default/Cache" under the base folder, so the cache list below removes the
// cache and never the profile. The clean-up removes only real folders inside the base folder: it never
// follows a symbolic link, neither in a listed path nor inside a folder it removes.
//
// Called on the main thread before the web view exists; the functions take no lock and are safe from
// any thread that no other thread races on the same folders.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kv::app {

inline constexpr std::string_view kUiVersionMarker = ".kestrelvault-ui-version";

// The cache folders, relative to the base folder, in the order they are removed.
inline constexpr std::array<std::string_view, 12> kWebViewCacheFolders = {
    "EBWebView/Cache",
    "EBWebView/Code Cache",
    "EBWebView/GPUCache",
    "EBWebView/DawnGraphiteCache",
    "EBWebView/DawnWebGPUCache",
    "EBWebView/ShaderCache",
    "EBWebView/Default/Cache",
    "EBWebView/Default/Code Cache",
    "EBWebView/Default/GPUCache",
    "EBWebView/Default/DawnGraphiteCache",
    "EBWebView/Default/DawnWebGPUCache",
    "EBWebView/Default/ShaderCache",
};

// Where the web view keeps what, for a base folder.
struct WebViewFolders {
  std::filesystem::path data;       // profile: local storage, databases, HSTS, Cache API storage
  std::filesystem::path cache;      // the HTTP cache, removed on a version change
  std::filesystem::path cookies;    // the cookie database (SQLite)
  std::filesystem::path dom_cache;  // the pages' Cache API storage, kept with the profile
};

WebViewFolders webview_folders(const std::filesystem::path& base);

// Makes the profile folder under `base` (0700) and narrows "EBWebView" to 0700 when an older run left
// it wider: the profile holds the sign-in session, which no other user may read.
void prepare_webview_profile(const std::filesystem::path& base);

// The base folder: the local app data folder when it is known and absolute; nullopt otherwise (the
// web view then keeps nothing on disk and no clean-up runs).
std::optional<std::filesystem::path> webview_base_folder();

// What a clean-up did, for the log and for tests.
struct CacheCleanup {
  bool ran = false;                            // false when the marker was current or the base unusable
  std::vector<std::filesystem::path> removed;  // the cache folders removed, in order
  bool marker_written = false;
};

// When the marker in `base` does not hold `version` (white space at both ends ignored): removes each
// listed cache folder that is a real folder inside `base` (never a link, never `base` itself), then
// writes `version` as the marker. Every failure skips only its own step. Nothing happens without a
// base folder or when it is not absolute.
CacheCleanup clear_caches_on_version_change(const std::optional<std::filesystem::path>& base, std::string_view version);

// Removes `relative` (a path of plain names) inside `base` and everything in it, opening each folder on
// the way without following links: a link on the way ends the removal, a link inside is removed as a
// link. False when `relative` could not be removed entirely.
bool remove_tree_beneath(const std::filesystem::path& base, const std::filesystem::path& relative);

}  // namespace kv::app
