#include "platform/folders.h"

#include <cstdlib>

namespace kv::platform {
namespace {

// The variable's value when it is set and not empty.
std::optional<std::filesystem::path> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// An XDG base folder: the variable when it holds an absolute path (the XDG rule ignores relative
// ones), else the fallback under $HOME.
std::optional<std::filesystem::path> xdg_folder(const char* name, const char* under_home) {
  if (auto value = variable(name); value && value->is_absolute()) return value;
  if (auto home = home_folder()) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() { return variable("HOME"); }

tl::expected<std::filesystem::path, std::string> app_data_folder() {
  auto base = variable("APPDATA");
  if (!base) base = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!base) return tl::make_unexpected(std::string(kNoAppDataFolder));
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> local_app_data_folder() {
  auto base = variable("LOCALAPPDATA");
  if (!base) base = xdg_folder("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace kv::platform
