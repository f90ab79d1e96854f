// The program's per-user folders on Linux, standing in for %APPDATA% and %LOCALAPPDATA%.
//
// Reads only the environment; creates nothing. Safe from any thread as long as no thread changes
// the environment at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace kv::platform {

// The folder name of the program under each base folder.
inline constexpr const char* kAppIdentifier = "com.kestrel.vault";

inline constexpr const char* kNoAppDataFolder =
    "The app data folder could not be found: none of APPDATA, XDG_DATA_HOME and HOME is set.";

// $APPDATA/com.kestrel.vault when APPDATA is set, else ${XDG_DATA_HOME:-$HOME/.local/share}/com.kestrel.vault;
// kNoAppDataFolder when none of them is usable.
tl::expected<std::filesystem::path, std::string> app_data_folder();

// $LOCALAPPDATA/com.kestrel.vault when LOCALAPPDATA is set, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/com.kestrel.vault; none when none of them is usable.
std::optional<std::filesystem::path> local_app_data_folder();

// The user's home folder ($HOME), the stand-in for the profile folder; none when HOME is unset.
std::optional<std::filesystem::path> home_folder();

}  // namespace kv::platform
