/*
 * Hands addresses and files to the desktop through GIO. A file path first becomes a URI, so both
 * kinds of request end in the same launch call and report failure alike. The recording double
 * fills the same record of functions but stores the arguments and starts nothing.
 */
#include "platform/opener.h"

#include <gio/gio.h>

namespace kv::platform {
namespace {

constexpr const char* kUnknownLaunchFailure = "The program could not be started.";

OpenResult launch_default_for_uri(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  // Copied before g_clear_error frees the message along with the GError.
  std::string text = error && error->message ? error->message : kUnknownLaunchFailure;
  g_clear_error(&error);
  return tl::make_unexpected(std::move(text));
}

}  // namespace

OpenResult open_url_with_default_program(const std::string& url) { return launch_default_for_uri(url.c_str()); }

OpenResult open_path_with_default_program(const std::filesystem::path& path) {
  // GIO would resolve a relative path against the current working directory, so it is refused
  // first.
  if (!path.is_absolute()) return tl::make_unexpected(std::string(kOpenPathNotAbsolute));
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  OpenResult result = launch_default_for_uri(uri);
  g_free(uri);
  g_object_unref(file);
  return result;
}

Opener desktop_opener() {
  return Opener{.open_url = open_url_with_default_program, .open_path = open_path_with_default_program};
}

Opener RecordingOpener::opener() {
  // Reads `failure` at each request, under the caller's lock.
  const auto answer = [this]() -> OpenResult {
    if (failure) return tl::make_unexpected(*failure);
    return {};
  };
  return Opener{
      .open_url =
          [this, answer](const std::string& url) {
            std::lock_guard lock(mutex);
            urls.push_back(url);
            return answer();
          },
      .open_path =
          [this, answer](const std::filesystem::path& path) {
            std::lock_guard lock(mutex);
            paths.push_back(path);
            return answer();
          },
  };
}

}  // namespace kv::platform
