// Paths as the text the pages see.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv::media {

// `bytes` as UTF-8 with each invalid sequence (its longest valid-looking prefix) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The path as text for the pages: its bytes, made valid UTF-8 as lossy_utf8 does.
std::string path_text(const std::filesystem::path& path);

}  // namespace kv::media
