/*
 * Deletes what interrupted runs left on disk, telling the program's own files from others by the
 * shape of their names alone. The sweep starts with the places known without the catalogue: the
 * temporary parent, the app data folder, the root and the root's package folders. Only then is the
 * index loaded, so a failed load costs just the Archives' storage folders. Results of single
 * removals are dropped, and one stuck file does not stop the rest.
 */
#include "archive/leftovers.h"

#include "archive/listing.h"
#include "catalogue/drives.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "platform/files.h"
#include "platform/folder_hold.h"
#include "vault/export.h"

namespace kv::archive {
namespace {

namespace fs = std::filesystem;
using platform::Beneath;

// ".<name>.<tail><suffix>" where `tail_is_ours` accepts the tail.
template <typename TailCheck>
bool is_hidden_temporary(std::string_view name, std::string_view suffix, std::size_t tail_size, TailCheck tail_is_ours) {
  // The size check keeps the subtractions below from wrapping and demands at least one character
  // of name: for ".partial" with a tail of 16, the shortest match is 1+1+1+16+8 = 27 characters,
  // as in ".a.0123456789abcdef.partial".
  if (name.size() < 1 + 1 + 1 + tail_size + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  return stem[stem.size() - tail_size - 1] == '.' && tail_is_ours(stem.substr(stem.size() - tail_size));
}

void remove_temporary_files(const Beneath& folder) {
  auto names = platform::list_folder(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    // A folder that happens to carry such a name stays.
    if ((is_own_partial_name(name) || is_own_temporary_name(name)) && platform::is_regular_file(folder / name)) {
      (void)platform::remove_file(folder / name);
    }
  }
}

// The temporary files in every package folder below `archive_folder` ("assets/<uuid>/").
void clean_package_folders(const Beneath& archive_folder) {
  const Beneath assets = archive_folder / catalogue::kAssetsFolderName;
  remove_temporary_files(assets);
  auto names = platform::list_folder(assets);
  if (!names) return;
  for (const std::string& name : *names) {
    // Folders with other names are not entered.
    if (is_uuid_name(name)) remove_temporary_files(assets / name);
  }
}

}  // namespace

bool is_uuid_name(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? name[i] != '-' : !catalogue::is_lower_hex(name.substr(i, 1))) return false;
  }
  return true;
}

bool is_own_partial_name(std::string_view name) { return is_hidden_temporary(name, ".partial", 16, catalogue::is_lower_hex); }

bool is_own_temporary_name(std::string_view name) { return is_hidden_temporary(name, ".tmp", 36, is_uuid_name); }

void remove_leftovers(const catalogue::Root& root, const fs::path& temporary_parent) {
  const std::string_view export_prefix[] = {vault::kExportFolderPrefix};
  platform::remove_abandoned_folders(temporary_parent, export_prefix);
  remove_temporary_files(Beneath{root.app_data, {}});
  remove_temporary_files(root.beneath({}));
  clean_package_folders(root.beneath({}));
  auto index = catalogue::load_index(root);
  // Runs even when the load failed: with a null index, marked folders and partial files can still
  // go.
  clear_preview_caches(root, index ? &*index : nullptr);
  if (!index) return;
  for (const catalogue::Archive& archive : index->archives) {
    // Without a storage folder there is no second place to clean; the root's packages were done
    // above.
    if (!catalogue::storage_folder(archive)) continue;
    if (auto folder = catalogue::archive_folder(root, &archive)) clean_package_folders(*folder);
  }
}

}  // namespace kv::archive
