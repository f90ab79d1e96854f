#include "app/app_folders.h"

#include "platform/folders.h"

namespace kv::app {

// One rule for the whole program: the platform layer's, which ignores a relative XDG_STATE_HOME.
std::optional<std::filesystem::path> local_app_data_folder() { return platform::local_app_data_folder(); }

}  // namespace kv::app
