#include "catalogue/access_roots.h"

#include <optional>

#include "catalogue/locations.h"
#include "catalogue/store.h"
#include "catalogue/text.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;

// Adds `folder` when it is a dedicated folder; the files it names come from outside the user's own
// choice (a restored or edited catalogue, an edited locations.json), so "/" or the home folder
// there must not open everything below them.
void add_dedicated(std::vector<fs::path>& roots, const std::string& folder, const std::optional<fs::path>& home) {
  if (auto canonical = check_dedicated_placement(fs::path(folder), home)) roots.push_back(std::move(*canonical));
}

}  // namespace

tl::expected<std::vector<fs::path>, std::string> read_roots(const Root& root) {
  std::vector<fs::path> roots{root.folder};
  const std::optional<fs::path>& home = root.home;
  if (auto locations = load_locations(root.app_data)) {
    for (const StorageLocation& location : locations->locations) add_dedicated(roots, location.path, home);
  }
  if (auto index = load_index(root)) {
    for (const Archive& archive : index->archives) {
      if (archive.originals_folder) add_dedicated(roots, *archive.originals_folder, home);
      if (archive.storage_path) add_dedicated(roots, *archive.storage_path, home);
    }
  }
  return roots;
}

tl::expected<std::vector<std::string>, std::string> select_media_many_task(const platform::Dialogs& dialogs,
                                                                           ReadAllowList& allow) {
  if (!dialogs.open) return tl::make_unexpected(std::string(platform::kDialogChannelClosed));
  platform::OpenDialog request;
  request.title = kChooseFilesToSealTitle;
  request.multiple = true;
  auto answer = dialogs.open(request);
  if (!answer) return tl::make_unexpected(answer.error());

  std::vector<std::string> chosen;
  if (!*answer) return chosen;
  for (const fs::path& path : **answer) {
    allow_read(allow, path);
    chosen.push_back(path_text(path));
  }
  return chosen;
}

}  // namespace kv::catalogue
