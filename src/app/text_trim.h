// Trimming white space off small UTF-8 texts the shell reads back from its own files (the UI-version
// marker, window-frame.json). White space is the Unicode White_Space set, so a marker written by any
// editor compares as its visible text.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace kv::app {

// `text` without the white space at its start.
std::string_view trim_start_space(std::string_view text);
// `text` without the white space at both ends.
std::string_view trim_space(std::string_view text);

}  // namespace kv::app
