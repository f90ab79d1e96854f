// Replacing a small file so that a reader sees either the old or the new content, never a mix:
// the bytes go to a temporary file beside the target, are flushed to disk and renamed over it.
//
// Safe from any thread; two writers of one target leave one complete version (the last rename).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kv::catalogue {

inline constexpr const char* kArchiveFolderNotValid = "The Archive folder is not valid.";

// Writes `bytes` to `path` atomically, creating its folder when missing. The temporary file is
// "." + file name + "." + a fresh UUID + ".tmp", created new with mode 0600 (the result keeps that
// mode, which key files need). A failure leaves the old file as it was and no temporary file behind;
// the error is the system's text, or kArchiveFolderNotValid for a path with no file name.
tl::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kv::catalogue
