// The places and settings a command works with, handed to command bodies in one context instead of
// being read from the environment on pool threads.
//
// `Places` resolves each folder the first time it is asked for and gives the same answer for the
// rest of its life (one command); a test sets the folders through `PlaceOverrides` without touching
// the process environment. A `Places` belongs to one command on one thread at a time.
// `Settings` are fixed when the program is built; the test runner may replace them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace kv::platform {

// Folders that replace the ones the environment would give (each already includes the program's
// own folder name, e.g. ".../com.kestrel.vault").
struct PlaceOverrides {
  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> local_app_data;
  std::optional<std::filesystem::path> home;
};

class Places {
 public:
  explicit Places(PlaceOverrides overrides = {}) : overrides_(std::move(overrides)) {}

  // The app data folder, created (0700) with its missing parents at the first call.
  tl::expected<std::filesystem::path, std::string> app_data();
  // The local app data folder, not created; none when it cannot be found.
  std::optional<std::filesystem::path> local_app_data();
  // The user's home folder; none when it cannot be found.
  std::optional<std::filesystem::path> home();

  // The Archive root once catalogue::archive_root has resolved it for this command.
  std::optional<tl::expected<std::filesystem::path, std::string>> archive_root_memo;

 private:
  PlaceOverrides overrides_;
  std::optional<tl::expected<std::filesystem::path, std::string>> app_data_;
  std::optional<std::optional<std::filesystem::path>> local_app_data_;
  std::optional<std::optional<std::filesystem::path>> home_;
};

// The build's settings; empty texts when the build was given none.
struct Settings {
  std::string backend_host;     // the hosted backend's project host
  std::string backend_domain;   // the domain its functions are served from
  std::string public_api_key;   // the hosted backend's public API key
  std::string maker_web_host;   // the maker's web host (proof viewer, download pages)
  std::string update_feed_url;  // empty in the program (the feed lies on the maker's web host); tests name a fake
  std::uint16_t playback_port = 47631;
  std::string ffmpeg_program;    // the video decoder run for posters (absolute path)
  std::string pdftoppm_program;  // the PDF renderer run for posters (absolute path)
};

// The settings this program was built with.
Settings built_settings();

}  // namespace kv::platform
