// The program's per-user folder for local state (the web view's data, the panic record).
//
// Reads the environment at each call; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace kv::app {

// $LOCALAPPDATA/com.kestrel.vault when LOCALAPPDATA is set, else ${XDG_STATE_HOME:-$HOME/.local/state}/
// com.kestrel.vault; nullopt when neither the variable nor HOME is set.
std::optional<std::filesystem::path> local_app_data_folder();

}  // namespace kv::app
