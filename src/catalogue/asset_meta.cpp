/*
 * Changes or deletes one asset's record in the index. An edit runs as a callback inside
 * change_catalogue, which does the locking, loading and writing around it. A deletion takes the
 * lock itself and keeps it past the index write, through the removal of folders and tags. Its
 * package folder is worked out first, while the record still exists.
 */
#include "catalogue/asset_meta.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include "catalogue/catalogue_change.h"
#include "catalogue/store.h"
#include "catalogue/tags.h"
#include "catalogue/text_rules.h"
#include "platform/files.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;

void remove_folder_quietly(const platform::Beneath& folder) { (void)platform::remove_tree(folder); }

// The asset's plain preview copies go with it, even while a player serves them: what the program
// made there is marked as its own.
void remove_preview_copies(const Root& root, std::string_view asset_id) {
  for (const char* cache : {kPreviewFolder, kHiddenPreviewFolder}) {
    const platform::Beneath folder = root.beneath(cache) / std::string(asset_id);
    // A folder named after the asset but lacking the mark file stays.
    if (platform::is_regular_file(folder / kPreviewFolderMark)) remove_folder_quietly(folder);
  }
}

}  // namespace

tl::expected<Asset, std::string> update_archive_asset_meta(const Root& root, std::string_view asset_id,
                                                           std::string_view title, std::string_view description) {
  if (!is_valid_id(asset_id)) return tl::make_unexpected(std::string(kPackageNotInArchive));
  return change_catalogue<Asset>(root, [&](ArchiveIndex& index) -> ChangeResult<Asset> {
    auto asset = std::find_if(index.assets.begin(), index.assets.end(),
                              [&](const Asset& candidate) { return candidate.id == asset_id; });
    if (asset == index.assets.end()) return tl::make_unexpected(std::string(kPackageNotInArchive));
    asset->title = limit_text(title, kTitleLimit);
    asset->description = limit_text(description, kDescriptionLimit);
    // Copied after both edits, so the caller receives the limited texts rather than the ones it
    // passed in.
    return Change<Asset>{*asset, true};
  });
}

tl::expected<void, std::string> delete_archive_asset(const Root& root, std::string_view asset_id) {
  // The id becomes a folder name in the removals below, so it is checked before any path is built
  // from it.
  if (!is_valid_id(asset_id)) return tl::make_unexpected(std::string(kPackageNotInArchive));
  auto lock = CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(std::move(lock.error()));
  auto index = load_or_create_index(root);
  if (!index) return tl::make_unexpected(std::move(index.error()));

  // A drive that is not connected or not writable leaves the package folder where it is.
  std::optional<platform::Beneath> package_folder;
  // Must come before the erase: package_dir needs the record, and erasing invalidates this
  // iterator.
  auto asset = std::find_if(index->assets.begin(), index->assets.end(),
                            [&](const Asset& candidate) { return candidate.id == asset_id; });
  if (asset != index->assets.end()) {
    if (auto folder = package_dir(root, index->archives, *asset)) package_folder = std::move(*folder);
  }

  // Duplicate records of the id all go, so the count may be 2; only 0 means the asset is unknown.
  auto removed = std::erase_if(index->assets, [&](const Asset& candidate) { return candidate.id == asset_id; });
  if (removed == 0) return tl::make_unexpected(std::string(kPackageNotInArchive));
  if (auto written = write_index(root, *index); !written) return tl::make_unexpected(std::move(written.error()));

  // The record is gone for good; from here on nothing can fail the deletion.
  remove_folder_quietly(default_package_dir(root, asset_id));
  // This may be the default folder just removed; the ignored result makes a second attempt
  // harmless.
  if (package_folder) remove_folder_quietly(*package_folder);
  remove_asset_tags(root, asset_id);
  remove_preview_copies(root, asset_id);
  return {};
}

}  // namespace kv::catalogue
