// The unlock-key note: a short text file beside an exported proof package that names its unlock key
// and tells the recipient how to open it. An older note in the same folder that names another key
// is kept under a "-prev-" name instead of being overwritten.
//
// The note and every kept note are readable by the owner only (mode 0600): they hold a key.
// Synchronous, no shared state; two writers in one folder at once may each keep the other's note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kvxproof {

inline constexpr const char* kKeyNoteFileName = "kestrelshot-unlock-key.txt";

// The note's text naming `unlock_key`: seven lines, each ended by a line feed.
std::string key_note_text(std::string_view unlock_key);

// Writes the note for the package at `package_path` into the package's folder ("." when the path
// has none) and returns the note's path, or the system's text of the failing file operation.
tl::expected<std::filesystem::path, std::string> write_key_note(const std::filesystem::path& package_path,
                                                                std::string_view unlock_key);

// write_key_note with the clock reading (whole seconds since 1970 UTC) that names a kept note.
tl::expected<std::filesystem::path, std::string> write_key_note(const std::filesystem::path& package_path,
                                                                std::string_view unlock_key,
                                                                std::uint64_t now_seconds);

}  // namespace kvxproof
