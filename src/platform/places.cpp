/*
 * Finds a command's folders on demand, an override winning over the normal lookup, and copies the
 * build's constants into a settings record. Each answer is kept once found, failures included.
 */
#include "platform/places.h"

#include "platform/build_settings.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace kv::platform {

tl::expected<std::filesystem::path, std::string> Places::app_data() {
  if (!app_data_) {
    auto folder = overrides_.app_data ? tl::expected<std::filesystem::path, std::string>(*overrides_.app_data)
                                      : app_data_folder();
    if (folder) {
      // An override is created too. If creation fails, the error replaces the path and is what
      // later calls get, without another try.
      if (auto created = create_folders(*folder); !created) folder = tl::make_unexpected(created.error());
    }
    app_data_ = std::move(folder);
  }
  return *app_data_;
}

std::optional<std::filesystem::path> Places::local_app_data() {
  // The outer optional means "already asked", the inner one "found", so a missing folder is not
  // looked up again.
  if (!local_app_data_) local_app_data_ = overrides_.local_app_data ? overrides_.local_app_data : local_app_data_folder();
  return *local_app_data_;
}

std::optional<std::filesystem::path> Places::home() {
  if (!home_) home_ = overrides_.home ? overrides_.home : home_folder();
  return *home_;
}

Settings built_settings() {
  Settings settings;
  settings.backend_host = kBuiltBackendHost;
  settings.backend_domain = kBuiltBackendDomain;
  settings.public_api_key = kBuiltPublicApiKey;
  settings.maker_web_host = kBuiltMakerWebHost;
  settings.playback_port = kBuiltPlaybackPort;
  settings.ffmpeg_program = kBuiltFfmpegProgram;
  settings.pdftoppm_program = kBuiltPdftoppmProgram;
  return settings;
}

}  // namespace kv::platform
