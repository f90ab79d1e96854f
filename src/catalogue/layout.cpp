/*
 * Resolves an asset to its package folder, as a base folder and a name beneath it. The asset's
 * archive_id selects the Archive record, the record selects the Archive root or a storage path,
 * and "assets" and the asset's id are joined on last. A storage path that fails a check ends in an
 * error text, never in a fallback to the Archive root.
 */
#include "catalogue/layout.h"

#include <algorithm>

#include "catalogue/drives.h"
#include "catalogue/locations.h"
#include "catalogue/store.h"
#include "platform/volumes.h"

namespace kv::catalogue {

tl::expected<platform::Beneath, std::string> archive_folder(const Root& root, const Archive* archive) {
  auto storage = archive ? storage_folder(*archive) : std::nullopt;
  if (!storage) return platform::Beneath{root.folder, {}};
  // Tested before check_storage_folder, so that an absent folder is reported as a drive that is
  // not connected.
  if (!platform::is_existing_directory(*storage)) return tl::make_unexpected(std::string(kDriveNotConnected));
  if (auto writable = check_storage_folder(*storage, root.home); !writable) return tl::make_unexpected(writable.error());
  // For storage path /mnt/a, asset x1 ends up in /mnt/a/KestrelVault Archive/assets/x1.
  return platform::Beneath{*storage, ARCHIVE_FOLDER_NAME};
}

platform::Beneath default_package_dir(const Root& root, std::string_view asset_id) {
  return root.beneath(kAssetsFolderName) / std::string(asset_id);
}

namespace {

// Null for an unknown id, which archive_folder treats as the Archive root. The pointer leads into
// `archives` and holds only while that vector is unchanged.
const Archive* find_archive(const std::vector<Archive>& archives, std::string_view archive_id) {
  auto own = std::find_if(archives.begin(), archives.end(), [&](const Archive& archive) { return archive.id == archive_id; });
  return own == archives.end() ? nullptr : &*own;
}

tl::expected<platform::Beneath, std::string> package_in(const tl::expected<platform::Beneath, std::string>& folder,
                                                        const Asset& asset) {
  if (!folder) return tl::make_unexpected(folder.error());
  return *folder / kAssetsFolderName / asset.id;
}

}  // namespace

tl::expected<platform::Beneath, std::string> package_dir(const Root& root, const std::vector<Archive>& archives,
                                                         const Asset& asset) {
  // An identifier such as "../x" or "/x" would name a folder outside the Archive.
  if (!is_valid_id(asset.id)) return tl::make_unexpected(std::string(kPackageNotInArchive));
  return package_in(archive_folder(root, find_archive(archives, asset.archive_id)), asset);
}

const tl::expected<platform::Beneath, std::string>& PackageFolders::archive_folder_of(std::string_view archive_id) {
  if (auto known = folders_.find(archive_id); known != folders_.end()) return known->second;
  // Failures are kept too, so an Archive whose drive is missing is not probed again for its next
  // asset. The reference stays good across later insertions, since std::map does not move its
  // elements.
  return folders_.emplace(std::string(archive_id), archive_folder(root_, find_archive(archives_, archive_id))).first->second;
}

tl::expected<platform::Beneath, std::string> PackageFolders::package_dir(const Asset& asset) {
  // Refused before the lookup, so a bad id causes no probe file.
  if (!is_valid_id(asset.id)) return tl::make_unexpected(std::string(kPackageNotInArchive));
  return package_in(archive_folder_of(asset.archive_id), asset);
}

tl::expected<platform::Beneath, std::string> package_dir_by_id(const Root& root, const ArchiveIndex& index,
                                                               std::string_view asset_id) {
  for (const Asset& asset : index.assets) {
    if (asset.id == asset_id) return package_dir(root, index.archives, asset);
  }
  return default_package_dir(root, asset_id);
}

}  // namespace kv::catalogue
