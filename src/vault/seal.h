// Sealing a media file: the chosen file becomes a new asset with its package folder (sealed
// original, thumbnail, package key and envelope, and for videos the poster marker) and a record at
// the front of the catalogue.
//
// The package folder is written first and the catalogue record last; nothing written is undone when
// a later step fails. Thread-safety: seals run on the blocking pool, several at once, each in its own
// new package folder. SEAL_LOCK is held only around writing the sealed original and the catalogue lock
// only from the final load of index.json to its write — one after the other, never together;
// inspection, the thumbnail and the package files run without a lock. The file is read for its digest
// by the writer of the sealed original, not before; the thumbnail is made on a thread of its own
// meanwhile, joined before the seal returns. From after inspection until the record is saved, a seal
// holds the package-move lock shared (outermost), and chooses its package folder from the Archive's
// record read under it, so an Archive move never empties the folder a seal writes into.
// Call none of these while holding the catalogue lock, the seal lock or an exclusive package-move lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "catalogue/access.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "media/thumbnail.h"
#include "platform/credential_store.h"

namespace kv::vault {

// What a marker file (poster.ok and its kin) holds.
inline constexpr std::string_view kMarkerText = "1";
// The origin label of the asset sealed from the welcome sample.
inline constexpr const char* kWelcomeSampleOrigin = "welcome-sample";

// Between planning where a package goes and recording it, another command moved or re-pointed the
// Archive; the record would name a folder that does not hold the package.
inline constexpr const char* kArchiveMovedWhileSealing =
    "The Archive moved while this file was being sealed. Seal the file again.";

// What sealing uses of the platform: the credential store holding the original wrap key, and the
// source of video, PDF and document posters (empty: placeholder cards), called from a thread the seal
// starts for its thumbnail, and by several seals at once.
struct SealServices {
  const platform::CredentialStore& credential_store;
  media::PosterSource posters;
  // Told each sealed original's package folder after it was written and before it is checked; a
  // pause point for tests, empty in the program.
  std::function<void(const platform::Beneath& package_folder)> original_written;
};

// What the page measured itself; each value, when given, wins over the inspected one.
struct PageMeasures {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> duration_seconds;
};

// The body of seal_media_file: admits `path` through the read allow-list (kChooseFileAgain
// otherwise), then seals the canonical path into `archive_id` when that is given and not empty,
// else into the collection `collection_id` named `collection_name`.
tl::expected<catalogue::Asset, std::string> seal_media_file_task(catalogue::ReadAllowList& allow,
                                                                 const SealServices& services,
                                                                 const catalogue::Root& root,
                                                                 const std::string& path,
                                                                 const std::string& collection_id,
                                                                 const std::string& collection_name,
                                                                 const std::optional<std::string>& archive_id,
                                                                 const PageMeasures& measures);

// Seals `path` into the Archive `archive_id` of the catalogue at `root` and its collection. Errors:
// kArchiveNotInLibrary (not a valid identifier, or no such Archive), kCollectionNotInLibrary, and
// those of seal_media.
tl::expected<catalogue::Asset, std::string> seal_into_archive(const SealServices& services,
                                                              const catalogue::Root& root,
                                                              const std::filesystem::path& path,
                                                              std::string_view archive_id,
                                                              const PageMeasures& measures,
                                                              const std::optional<std::string>& origin);

// The seal itself. With an `archive`, its drive must be online and its folder usable; the asset is
// recorded in it. Without one, the asset goes to the collection's first Archive (the collection and
// an Archive named `collection_name` are created when missing), and the package is written into
// that Archive's folder. The size limit of the file's kind holds for the bytes sealed: a file that
// grew past it after inspection fails with the kind's size sentence and leaves no sealed original.
// Returns the new asset, already first in index.json.
tl::expected<catalogue::Asset, std::string> seal_media(const SealServices& services,
                                                       const catalogue::Root& root,
                                                       const std::filesystem::path& path,
                                                       const std::string& collection_id,
                                                       const std::string& collection_name,
                                                       const std::optional<catalogue::Archive>& archive,
                                                       const PageMeasures& measures,
                                                       const std::optional<std::string>& origin);

// An Archive to seal into, as a catalogue holds it, and the name of its collection.
struct SealTarget {
  catalogue::Archive archive;
  std::string collection_name;
};

// The Archive `archive_id` of `index` and its collection's name: kArchiveNotInLibrary when `index`
// holds no such Archive, kCollectionNotInLibrary when it lacks the Archive's collection.
tl::expected<SealTarget, std::string> find_seal_target(const catalogue::ArchiveIndex& index, std::string_view archive_id);

// A package written into its folder that no record names yet, and the record that is to name it.
struct SealedPackage {
  catalogue::Asset asset;
  platform::Beneath folder;
};

// seal_media's work on the package alone, for a caller that records many seals with one write of
// index.json: seals `path` under the identifier `id` into the target's Archive, which the caller read
// after taking the package-move lock shared and holds it until the record is saved. Checks and errors
// as seal_media's with an Archive. Nothing is recorded: the caller names the folder in the catalogue
// (add_sealed_record) or removes it.
tl::expected<SealedPackage, std::string> seal_package(const SealServices& services, const catalogue::Root& root,
                                                      const std::filesystem::path& path, const std::string& id,
                                                      const SealTarget& target, const PageMeasures& measures,
                                                      const std::optional<std::string>& origin);

// Puts the record of `sealed` first among the assets of `index` (in memory) when its Archive, as
// `index` holds it, keeps its packages where the package was written; kArchiveMovedWhileSealing
// otherwise, and the system's text when that folder cannot be found.
tl::expected<void, std::string> add_sealed_record(const catalogue::Root& root, catalogue::ArchiveIndex& index,
                                                  const SealedPackage& sealed);

// True when `folder` holds the whole package sealed for `asset`: its envelope opens with its key, the
// manifest inside names the asset's identifier, digest and size, and its sealed original opens to
// that digest. Reads the whole sealed original.
bool proves_sealed_package(const platform::CredentialStore& store, const platform::Beneath& folder,
                           const catalogue::Asset& asset);

// True when `path` lies in `folder` or is the folder itself, however either is reached (links, bind
// mounts, a drive mounted twice: platform::is_same_or_inside); false without a folder or when either
// does not exist.
bool is_inside_folder(const std::optional<std::string>& folder, const std::filesystem::path& path);

}  // namespace kv::vault
