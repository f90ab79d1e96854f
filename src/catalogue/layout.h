// Where the program's files lie: the app data folder, the Archive root, an Archive's storage folder
// and a package folder. Every name the program gives a file or folder there is here, with its mode
// and the way it is written; nothing else in the program spells these names.
//
// Every folder the program creates is 0700 and every file 0600 (platform/files.h). Write policies:
//   atomic  - replaced whole through a temporary file beside it (write_file_atomic)
//   new     - created once, never replaced (write_new_file: O_EXCL, flushed)
//   lock    - an empty file whose flock keeps two processes apart
//
// App data folder ($APPDATA/com.kestrel.vault):
//   archive-location.txt       atomic   the Archive root the user chose
//   locations.json             atomic   storage locations and the scan interval
//   install-id.txt             atomic   this installation's identifier
//   retired-signing-keys.json  atomic   signing keys that were replaced
//   window-frame.json          atomic   the window's size
//   catalogue.lock             lock     index.json and tags.json
//   locations.lock             lock     locations.json
//   package-moves.lock         lock     moves of package folders
//   anchor-records.lock        lock     anchor records in package envelopes
//   archive/                            the default Archive root
// Archive root:
//   index.json, tags.json      atomic   the catalogue and the tags
//   assets/<asset id>/                  package folders of Archives without a storage path
//   samples/                            the welcome pictures (atomic)
//   preview/, .preview/                 verified plain copies for previews, re-made on demand
// Storage path of an Archive:
//   KestrelVault Archive/assets/<asset id>/   its package folders
// Package folder:
//   package.kvw                atomic   the package envelope
//   package.key                new      the package key, wrapped
//   original.kvxproof          atomic   the sealed original (streamed)
//   original.key               atomic   its unlock key, wrapped
//   thumbnail.jpg              atomic
//   poster.ok, poster.frame, poster.tried   atomic   poster markers
//   media/                              a legacy plain copy, migrated away at listing
//
// Names below the Archive root, an Archive's storage folder and a package folder are resolved as
// platform::Beneath, never through a link.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/records.h"
#include "platform/files.h"

namespace kv::catalogue {

// ---- App data folder --------------------------------------------------------------------------
inline constexpr const char* kArchiveLocationFileName = "archive-location.txt";
inline constexpr const char* kLocationsFileName = "locations.json";
inline constexpr const char* kInstallIdFile = "install-id.txt";
inline constexpr const char* kRetiredKeysFile = "retired-signing-keys.json";
inline constexpr const char* kCatalogueLockFile = "catalogue.lock";
inline constexpr const char* kLocationsLockFile = "locations.lock";
inline constexpr const char* kPackageMovesLockFile = "package-moves.lock";
inline constexpr const char* kAnchorRecordLockFile = "anchor-records.lock";
inline constexpr const char* kDefaultRootFolderName = "archive";

// ---- Archive root -----------------------------------------------------------------------------
inline constexpr const char* kIndexFileName = "index.json";
inline constexpr const char* kTagsFileName = "tags.json";
inline constexpr const char* kAssetsFolderName = "assets";
inline constexpr const char* kSamplesFolder = "samples";
inline constexpr const char* kPreviewFolder = "preview";
inline constexpr const char* kHiddenPreviewFolder = ".preview";
// Marks a folder "<preview>/<asset id>" as made by the program, so that it goes whole whatever its
// asset became; one without the mark (an older version's, or the user's own) loses only the names the
// program knows as its own.
inline constexpr const char* kPreviewFolderMark = ".kestrel-preview";

// ---- Storage path of an Archive ---------------------------------------------------------------
// The folder inside an Archive's storage path that holds its "assets" folder.
inline constexpr const char* ARCHIVE_FOLDER_NAME = "KestrelVault Archive";

// ---- Package folder ---------------------------------------------------------------------------
inline constexpr const char* kPackageEnvelopeFile = "package.kvw";
inline constexpr const char* kPackageKeyFile = "package.key";
inline constexpr const char* kOriginalPackageFile = "original.kvxproof";
inline constexpr const char* kOriginalKeyFile = "original.key";
inline constexpr const char* kThumbnailFile = "thumbnail.jpg";
inline constexpr const char* kPosterOkFile = "poster.ok";
inline constexpr const char* kPosterFrameFile = "poster.frame";
inline constexpr const char* kPosterTriedFile = "poster.tried";
inline constexpr const char* kLegacyMediaFolder = "media";

inline constexpr const char* kPackageNotInArchive = "The package is not in this Archive.";

// The Archive root of one command, with what its catalogue work needs beside it: the app data
// folder, which holds the lock files that keep two processes apart, and the home folder, which no
// storage path may be or hold.
struct Root {
  std::filesystem::path folder;
  std::filesystem::path app_data;
  std::optional<std::filesystem::path> home;

  std::filesystem::path operator/(const std::filesystem::path& name) const { return folder / name; }
  platform::Beneath beneath(const std::filesystem::path& name) const { return {folder, name}; }
};

// The folder that holds an Archive's "assets" folder: `root` itself for no Archive or one without a
// (non-blank) storage path; else the storage path joined with ARCHIVE_FOLDER_NAME, once the path has
// passed the dedicated-folder placement rule and check_folder_writable. A storage path that fails the
// placement rule counts as not writable (kFolderNotWritable) and gets no probe file. Creates nothing
// but the probe file.
tl::expected<platform::Beneath, std::string> archive_folder(const Root& root, const Archive* archive);

// root/assets/<asset_id>; no check is made.
platform::Beneath default_package_dir(const Root& root, std::string_view asset_id);

// The package folder of `asset`: the "assets" folder of its Archive's folder (archive_folder),
// joined with its id. Fails with the drive check's sentence, or kPackageNotInArchive for an asset
// whose id is not a valid identifier (it would name a folder elsewhere).
tl::expected<platform::Beneath, std::string> package_dir(const Root& root, const std::vector<Archive>& archives,
                                                         const Asset& asset);

// The package folders of many assets of one catalogue, for a loop over its assets: each Archive's
// folder is looked up once (archive_folder probes a storage path's drive and writes a probe file).
// Holds `root` and `archives` by reference; one loop, one thread.
class PackageFolders {
 public:
  PackageFolders(const Root& root, const std::vector<Archive>& archives) : root_(root), archives_(archives) {}

  // archive_folder of the first Archive with `archive_id` (none: the Archive root), looked up once.
  const tl::expected<platform::Beneath, std::string>& archive_folder_of(std::string_view archive_id);
  // package_dir of `asset`.
  tl::expected<platform::Beneath, std::string> package_dir(const Asset& asset);

 private:
  const Root& root_;
  const std::vector<Archive>& archives_;
  std::map<std::string, tl::expected<platform::Beneath, std::string>, std::less<>> folders_;
};

// package_dir of the first asset with `asset_id`, or default_package_dir when no asset has it.
tl::expected<platform::Beneath, std::string> package_dir_by_id(const Root& root, const ArchiveIndex& index,
                                                               std::string_view asset_id);

}  // namespace kv::catalogue
