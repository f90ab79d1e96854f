// Opening an address in the system browser and a file with its default program, as the user's desktop
// has them registered. Nothing goes through a shell: the registered program is started directly with
// the address or the file's URI as one argument, so no character of a path or URL is ever interpreted.
// Neither function waits for the started program; whether it then shows the file is not observed.
//
// A plain record of functions so the shell installs the desktop's opener and tests a recording double.
// Every function is safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kv::platform {

using OpenResult = tl::expected<void, std::string>;

struct Opener {
  std::function<OpenResult(const std::string& url)> open_url;
  std::function<OpenResult(const std::filesystem::path& path)> open_path;
};

inline constexpr const char* kOpenPathNotAbsolute = "The path is not absolute.";

// Starts the default handler of `url`'s scheme with `url`. Error: the desktop's own message (no handler
// for the scheme, the program could not start).
OpenResult open_url_with_default_program(const std::string& url);

// Starts the default program of `path`'s file type with the file. Errors: kOpenPathNotAbsolute, or the
// desktop's own message (no program for the type, the program could not start).
OpenResult open_path_with_default_program(const std::filesystem::path& path);

// The desktop's opener: the two functions above.
Opener desktop_opener();

// A test double that records every request and answers `failure` when set, else success.
struct RecordingOpener {
  std::mutex mutex;
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> failure;

  // An Opener that records into this double (which must outlive it).
  Opener opener();
};

}  // namespace kv::platform
