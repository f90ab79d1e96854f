// Replacing a small file so that a reader sees either the old or the new content, never a mix
// (platform::write_file_atomic), with the catalogue's sentence for a target that is no file name.
//
// Safe from any thread; two writers of one target leave one complete version (the last rename).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kv::catalogue {

inline constexpr const char* kArchiveFolderNotValid = "The Archive folder is not valid.";

// Writes `bytes` to `path` atomically, creating its folder when missing; kArchiveFolderNotValid for a
// path with no file name, else the system's text of the failed step.
tl::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kv::catalogue
