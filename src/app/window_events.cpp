/*
 * Turns a drag source's URI list into local paths, admits such paths to the read allow-list, and
 * builds the JSON payloads for drags and focus changes. Paths keep their raw bytes until
 * drag_payload passes them through path_text, so the allow-list gets the exact file names while
 * the payload holds valid UTF-8.
 */
#include "app/window_events.h"

#include <glib.h>

namespace kv::app {
namespace {

bool is_this_host(const char* host) {
  if (host == nullptr || *host == '\0') return true;
  const std::string_view name = host;
  return name == "localhost" || name == g_get_host_name();
}

const char* phase_name(DragPhase phase) {
  switch (phase) {
    case DragPhase::enter:
      return "enter";
    case DragPhase::over:
      return "over";
    case DragPhase::drop:
      return "drop";
    case DragPhase::leave:
      return "leave";
  }
  return "leave";
}

}  // namespace

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text) {
  std::vector<std::filesystem::path> paths;
  // GLib needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  gchar** uris = g_uri_list_extract_uris(owned.c_str());
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* host = nullptr;
    // Null for a malformed URI or another scheme. g_free accepts null, so both results are freed
    // whether or not the path was kept.
    gchar* file = g_filename_from_uri(*uri, &host, nullptr);
    if (file && is_this_host(host)) paths.emplace_back(file);
    g_free(file);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

void admit_dropped_paths(catalogue::ReadAllowList& list, const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) catalogue::allow_read(list, path);
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

platform::EventPayload drag_payload(const WindowDrag& drag) {
  platform::EventPayload payload = {{"type", phase_name(drag.phase)}};
  if (drag.phase == DragPhase::enter || drag.phase == DragPhase::drop) {
    platform::EventPayload paths = platform::EventPayload::array();
    for (const auto& path : drag.paths) paths.push_back(path_text(path));
    payload["paths"] = std::move(paths);
  }
  if (drag.phase != DragPhase::leave) payload["position"] = {{"x", drag.x}, {"y", drag.y}};
  return payload;
}

platform::EventPayload focus_payload(bool focused) { return {{"focused", focused}}; }

}  // namespace kv::app
