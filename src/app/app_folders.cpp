#include "app/app_folders.h"

#include <cstdlib>

#include "app/config.h"

namespace kv::app {

std::optional<std::filesystem::path> local_app_data_folder() {
  const auto set = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
  };
  if (const char* local = set("LOCALAPPDATA")) return std::filesystem::path(local) / kIdentifier;
  if (const char* state = set("XDG_STATE_HOME")) return std::filesystem::path(state) / kIdentifier;
  if (const char* home = set("HOME")) return std::filesystem::path(home) / ".local" / "state" / kIdentifier;
  return std::nullopt;
}

}  // namespace kv::app
