// What window "main" tells the pages besides command answers: files dragged over and dropped on it,
// and its focus changes; and the admission of dropped files to the read allow-list, which happens
// before the pages hear of a drop so that every command they send for the files finds them admitted.
//
// The pages subscribe with listen(name, handler):
//   "window-drag"  {"type":"enter","paths":[...],"position":{"x":X,"y":Y}}   files entered the window
//                  {"type":"over","position":{"x":X,"y":Y}}                  they moved over it
//                  {"type":"drop","paths":[...],"position":{"x":X,"y":Y}}    they were dropped
//                  {"type":"leave"}                                          the drag left or was cancelled
//   "window-focus" {"focused":true|false}                                    the window gained or lost focus
// Positions are logical pixels from the web view's top-left corner; paths are the dropped files' own
// paths as text (not canonical), in the order the drag source gave them.
//
// Pure functions, except admit_dropped_paths, which takes the allow-list's lock once per path; safe
// from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/access.h"
#include "platform/events.h"

namespace kv::app {

inline constexpr const char* kDragEvent = "window-drag";
inline constexpr const char* kFocusEvent = "window-focus";

enum class DragPhase { enter, over, drop, leave };

struct WindowDrag {
  DragPhase phase = DragPhase::enter;
  std::vector<std::filesystem::path> paths;  // enter and drop
  int x = 0, y = 0;                          // enter, over and drop
};

// The local files named by a "text/uri-list" text, in order: file: URIs on this machine only; comment
// lines, other schemes and addresses of other hosts are left out.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text);

// Adds every path to the allow-list in order (allow_read); a path that cannot be made canonical, such
// as a file deleted since it was dropped, is skipped.
void admit_dropped_paths(catalogue::ReadAllowList& list, const std::vector<std::filesystem::path>& paths);

// A path as the pages see it: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The payload of "window-drag" for `drag`.
platform::EventPayload drag_payload(const WindowDrag& drag);

// The payload of "window-focus".
platform::EventPayload focus_payload(bool focused);

}  // namespace kv::app
