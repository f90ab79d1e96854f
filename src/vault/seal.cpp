#include "vault/seal.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>

#include "catalogue/access_roots.h"
#include "catalogue/drives.h"
#include "catalogue/libraries.h"
#include "catalogue/package_move_lock.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "media/media_info.h"
#include "media/media_kind.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/folder_identity.h"
#include "platform/uuid.h"
#include "platform/volumes.h"
#include "vault/envelope.h"
#include "vault/inner_package.h"
#include "vault/original.h"
#include "vault/wipe_on_exit.h"

namespace kv::vault {
namespace {

namespace fs = std::filesystem;
using catalogue::Archive;
using catalogue::ArchiveIndex;
using catalogue::Asset;
using catalogue::Root;
using platform::Beneath;

bool has_poster(std::string_view kind) { return kind == "video" || kind == "document" || kind == "pdf"; }

// The thumbnail as the asset and the certificate show it: none for a video, document or PDF whose
// thumbnail is an old-style placeholder, a data URL in every other case.
std::optional<std::string> thumbnail_data_url(std::string_view kind, const media::JpegBytes& thumbnail) {
  if (has_poster(kind) && media::is_legacy_placeholder(thumbnail)) return std::nullopt;
  return media::jpeg_data_url(thumbnail);
}

// Everything the seal learns about the file: what inspection found before anything is written, and
// the digest of what the writer of the sealed original read.
struct SealFacts {
  media::MediaInfo info;
  FileDigest digest;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> duration_seconds;
};

// The file's metadata and headers; its digest comes from the write of the sealed original.
tl::expected<SealFacts, std::string> inspect(const fs::path& path, const PageMeasures& measures) {
  auto info = media::read_media_info(path);
  if (!info) return fail(info.error());
  // The write reads the file as a regular file refusing a link at its path: a file it could not open
  // fails here, before a package folder is made for it.
  if (auto file = platform::open_regular_file(path); !file) return fail(file.error());
  SealFacts facts{std::move(*info), {}, {}, {}, {}};
  facts.width = measures.width ? measures.width : facts.info.width;
  facts.height = measures.height ? measures.height : facts.info.height;
  facts.duration_seconds = measures.duration_seconds ? measures.duration_seconds : facts.info.duration_seconds;
  return facts;
}

// The folder whose "assets" folder receives the package. With an Archive, its own folder. Without
// one, the folder of the Archive the record will name: the collection's first Archive when it has
// one, else the Archive root (where the Archive that the record then creates keeps its packages).
tl::expected<Beneath, std::string> package_parent(const Root& root, const std::string& collection_id,
                                                   const std::optional<Archive>& archive) {
  if (archive) return catalogue::archive_folder(root, &*archive);
  auto index = catalogue::load_index(root);
  if (!index) return fail(index.error());
  auto first = std::find_if(index->archives.begin(), index->archives.end(),
                            [&](const Archive& candidate) { return candidate.collection_id == collection_id; });
  return catalogue::archive_folder(root, first == index->archives.end() ? nullptr : &*first);
}

// The Archive's record as index.json holds it now (none stays none), checked as at the start of the
// seal: it may have been moved, emptied of its drive or deleted since the caller read it.
tl::expected<std::optional<Archive>, std::string> current_archive(const Root& root, const std::optional<Archive>& archive) {
  if (!archive) return std::optional<Archive>();
  auto index = catalogue::load_index(root);
  if (!index) return fail(index.error());
  auto found = std::find_if(index->archives.begin(), index->archives.end(),
                            [&](const Archive& candidate) { return candidate.id == archive->id; });
  if (found == index->archives.end()) return fail(catalogue::kArchiveNotInLibrary);
  if (!found->drive_online) return fail(catalogue::kDriveNotConnected);
  return std::optional<Archive>(*found);
}

// Writes the sealed original and learns the file's digest from it. The file may have grown since
// its metadata was read: the size limit holds for what was sealed.
tl::expected<FileDigest, std::string> seal_original_locked(const SealServices& services, const Beneath& package,
                                                           const std::string& id, const fs::path& path,
                                                           const SealFacts& facts) {
  std::scoped_lock lock(SEAL_LOCK);
  const auto written = [&] {
    if (services.original_written) services.original_written(package);
  };
  auto sealed = seal_new_original(services.credential_store, package, id, path, facts.info.mime_type,
                                  facts.info.filename, written);
  if (!sealed) return fail(sealed.error());
  OPENSSL_cleanse(sealed->unlock_key.data(), sealed->unlock_key.size());
  if (auto size = media::check_media_size(facts.info.media_kind, sealed->digest.byte_count); !size) {
    remove_sealed_original(package);
    return fail(size.error());
  }
  return std::move(sealed->digest);
}

// The thumbnail, made on a thread of its own while the sealed original is written: it reads the file
// (or has a decoder read it) but needs nothing of the package. The future std::async gives waits for
// its thread when it goes, so the thread never outlives the seal, whichever way the seal ends. The
// thread gets copies of everything but the poster source, which outlives the seal and is made to be
// called from several threads at once.
std::future<media::JpegBytes> start_thumbnail(const media::PosterSource& posters, const fs::path& path,
                                              const media::MediaInfo& info) {
  auto make = [&posters, path, kind = info.media_kind, name = info.filename] {
    return media::make_thumbnail(path, kind, name, posters);
  };
  try {
    return std::async(std::launch::async, make);
  } catch (const std::system_error&) {
    // No thread to be had: the thumbnail is made when it is taken, after the original.
    return std::async(std::launch::deferred, make);
  }
}

// thumbnail.jpg, and poster.ok for a video whose thumbnail is a real picture; the thumbnail's bytes.
tl::expected<media::JpegBytes, std::string> write_thumbnail(const Beneath& package,
                                                            std::future<media::JpegBytes>& making,
                                                            const SealFacts& facts) {
  media::JpegBytes thumbnail = making.get();
  if (auto written = platform::write_file_atomic(package / catalogue::kThumbnailFile, thumbnail); !written) {
    return fail(written.error());
  }
  if (facts.info.media_kind == "video" && !media::is_square_380(thumbnail)) {
    // A missing marker only means a later poster try.
    (void)platform::write_file_atomic(package / catalogue::kPosterOkFile, std::string_view(kMarkerText));
  }
  return thumbnail;
}

Json manifest_of(const std::string& id, const std::string& collection_name, const std::string& sealed_at,
                 const SealFacts& facts) {
  SealManifest manifest;
  manifest.byte_size = facts.digest.byte_count;
  manifest.collection = collection_name;
  manifest.duration_seconds = facts.duration_seconds;
  manifest.filename = facts.info.filename;
  manifest.height = facts.height;
  manifest.id = id;
  manifest.media_kind = facts.info.media_kind;
  manifest.mime_type = facts.info.mime_type;
  manifest.sealed_at = sealed_at;
  manifest.sha256 = facts.digest.sha256;
  manifest.width = facts.width;
  return manifest_json(manifest);
}

Json certificate_of(const std::string& id, const std::string& collection_name, const std::string& sealed_at,
                    const SealFacts& facts, const std::optional<std::string>& thumbnail_url) {
  SealCertificate certificate;
  certificate.collection = collection_name;
  certificate.filename = facts.info.filename;
  certificate.id = id;
  certificate.sealed_at = sealed_at;
  certificate.sha256 = facts.digest.sha256;
  certificate.thumbnail_data_url = thumbnail_url;
  return certificate_json(certificate);
}

Json receipt_of(const std::string& id, const std::string& sealed_at, const SealFacts& facts) {
  SealReceipt receipt;
  receipt.id = id;
  receipt.sealed_at = sealed_at;
  receipt.sha256 = facts.digest.sha256;
  return receipt_json(receipt);
}

// package.key, then package.kvw holding the three seal records under it.
tl::expected<void, std::string> write_envelope(const Beneath& package, const Json& manifest, const Json& certificate,
                                               const Json& receipt) {
  auto inner = write_package_zip(manifest, certificate, receipt);
  if (!inner) return fail(inner.error());
  auto key = new_package_key();
  if (!key) return fail(key.error());
  WipeOnExit wipe(*key);
  if (auto written = write_package_key(package, *key); !written) return fail(written.error());
  auto envelope = seal_package_envelope(*key, *inner);
  if (!envelope) return fail(envelope.error());
  return write_package_envelope(package, *envelope);
}

// The asset as recorded, before its Archive and source fields are filled in.
Asset new_asset(const std::string& id, const std::string& collection_id, const std::string& sealed_at,
                const SealFacts& facts, std::optional<std::string> thumbnail_url,
                const std::optional<std::string>& origin) {
  Asset asset;
  asset.id = id;
  asset.collection_id = collection_id;
  asset.filename = facts.info.filename;
  asset.byte_size = facts.digest.byte_count;
  asset.media_kind = facts.info.media_kind;
  asset.mime_type = facts.info.mime_type;
  asset.sha256 = facts.digest.sha256;
  asset.sealed_at = sealed_at;
  asset.seal_status = kSealedLocal;
  asset.width = facts.width;
  asset.height = facts.height;
  asset.duration_seconds = facts.duration_seconds;
  asset.thumbnail_data_url = std::move(thumbnail_url);
  asset.origin = origin;
  return asset;
}

// From the package folder to the envelope: the folder made, the sealed original, the thumbnail (and
// poster marker), the package key and the envelope written. The record that is to name them, without
// its Archive and source fields.
tl::expected<Asset, std::string> write_package(const SealServices& services, const Beneath& package,
                                               const std::string& id, const fs::path& path, SealFacts& facts,
                                               const std::string& collection_id, const std::string& collection_name,
                                               const std::optional<std::string>& origin) {
  if (auto created = platform::open_folder(package, true); !created) return fail(created.error());
  auto making_thumbnail = start_thumbnail(services.posters, path, facts.info);
  auto digest = seal_original_locked(services, package, id, path, facts);
  if (!digest) return fail(digest.error());
  facts.digest = std::move(*digest);
  auto thumbnail = write_thumbnail(package, making_thumbnail, facts);
  if (!thumbnail) return fail(thumbnail.error());
  const std::string sealed_at = catalogue::now_timestamp();
  const auto thumbnail_url = thumbnail_data_url(facts.info.media_kind, *thumbnail);
  auto enveloped = write_envelope(package, manifest_of(id, collection_name, sealed_at, facts),
                                  certificate_of(id, collection_name, sealed_at, facts, thumbnail_url),
                                  receipt_of(id, sealed_at, facts));
  if (!enveloped) return fail(enveloped.error());
  return new_asset(id, collection_id, sealed_at, facts, thumbnail_url, origin);
}

// Where the original lay, remembered only for a file inside its Archive's originals folder.
void note_source(Asset& asset, const std::optional<Archive>& archive, const fs::path& path) {
  if (!archive || !is_inside_folder(archive->originals_folder, path)) return;
  asset.source_path = catalogue::path_text(path);
  asset.source_volume = catalogue::volume_name(path);
}

// Puts the sealed package's record first in the catalogue under the catalogue lock, choosing its
// Archive when none was given.
tl::expected<Asset, std::string> record_asset(const Root& root, SealedPackage sealed, const std::string& collection_name,
                                              const std::optional<Archive>& archive) {
  Asset& asset = sealed.asset;
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return fail(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return fail(index.error());
  const bool known = std::any_of(index->collections.begin(), index->collections.end(),
                                 [&](const catalogue::Collection& c) { return c.id == asset.collection_id; });
  if (!known) index->collections.push_back(catalogue::new_collection(asset.collection_id, collection_name, {}));
  asset.archive_id =
      archive ? archive->id : catalogue::archive_for_collection(*index, asset.collection_id, collection_name);
  if (auto added = add_sealed_record(root, *index, sealed); !added) return fail(added.error());
  if (auto written = catalogue::write_index(root, *index); !written) return fail(written.error());
  return std::move(asset);
}

bool manifest_names(const Json& manifest, const Asset& asset) {
  const auto member = [&](const char* key) {
    const auto found = manifest.find(key);
    return found == manifest.end() ? Json() : *found;
  };
  return manifest.is_object() && member("id") == asset.id && member("sha256") == asset.sha256 &&
         member("byteSize") == asset.byte_size;
}

}  // namespace

tl::expected<Asset, std::string> seal_media(const SealServices& services, const Root& root, const fs::path& path,
                                            const std::string& collection_id, const std::string& collection_name,
                                            const std::optional<Archive>& archive, const PageMeasures& measures,
                                            const std::optional<std::string>& origin) {
  if (archive) {
    if (!archive->drive_online) return fail(catalogue::kDriveNotConnected);
    if (auto folder = catalogue::archive_folder(root, &*archive); !folder) return fail(folder.error());
  }
  auto facts = inspect(path, measures);
  if (!facts) return fail(facts.error());

  // Held until the record is saved: no Archive move empties the folder chosen below meanwhile. The
  // Archive may have moved while the file was inspected, so its place is read again under the lock.
  auto move_lock = catalogue::take_package_move_lock_shared(root);
  if (!move_lock) return fail(move_lock.error());
  auto current = current_archive(root, archive);
  if (!current) return fail(current.error());

  const std::string id = platform::new_uuid_v4();
  auto parent = package_parent(root, collection_id, *current);
  if (!parent) return fail(parent.error());
  const Beneath package = *parent / catalogue::kAssetsFolderName / id;
  const std::optional<Archive>& recorded = *current;
  const std::string& asset_collection = recorded ? recorded->collection_id : collection_id;
  auto asset = write_package(services, package, id, path, *facts, asset_collection, collection_name, origin);
  if (!asset) return fail(asset.error());
  note_source(*asset, recorded, path);
  return record_asset(root, SealedPackage{std::move(*asset), package}, collection_name, recorded);
}

tl::expected<SealTarget, std::string> find_seal_target(const ArchiveIndex& index, std::string_view archive_id) {
  auto archive = std::find_if(index.archives.begin(), index.archives.end(),
                              [&](const Archive& candidate) { return candidate.id == archive_id; });
  if (archive == index.archives.end()) return fail(catalogue::kArchiveNotInLibrary);
  auto collection = std::find_if(index.collections.begin(), index.collections.end(),
                                 [&](const catalogue::Collection& c) { return c.id == archive->collection_id; });
  if (collection == index.collections.end()) return fail(catalogue::kCollectionNotInLibrary);
  return SealTarget{*archive, collection->name};
}

tl::expected<SealedPackage, std::string> seal_package(const SealServices& services, const Root& root,
                                                      const fs::path& path, const std::string& id,
                                                      const SealTarget& target, const PageMeasures& measures,
                                                      const std::optional<std::string>& origin) {
  const Archive& archive = target.archive;
  if (!archive.drive_online) return fail(catalogue::kDriveNotConnected);
  auto folder = catalogue::archive_folder(root, &archive);
  if (!folder) return fail(folder.error());
  auto facts = inspect(path, measures);
  if (!facts) return fail(facts.error());
  const Beneath package = *folder / catalogue::kAssetsFolderName / id;
  auto asset = write_package(services, package, id, path, *facts, archive.collection_id, target.collection_name, origin);
  if (!asset) return fail(asset.error());
  asset->archive_id = archive.id;
  note_source(*asset, archive, path);
  return SealedPackage{std::move(*asset), package};
}

tl::expected<void, std::string> add_sealed_record(const Root& root, ArchiveIndex& index, const SealedPackage& sealed) {
  auto found = catalogue::package_dir(root, index.archives, sealed.asset);
  if (!found) return fail(found.error());
  if (!catalogue::same_path(found->full(), sealed.folder.full())) return fail(kArchiveMovedWhileSealing);
  index.assets.insert(index.assets.begin(), sealed.asset);
  return {};
}

bool proves_sealed_package(const platform::CredentialStore& store, const Beneath& folder, const Asset& asset) {
  // The check of the original passes a folder without one; a whole package has it.
  if (!platform::is_regular_file(folder / catalogue::kOriginalPackageFile)) return false;
  auto inner = open_package_envelope(folder);
  if (!inner) return false;
  auto manifest = read_package_json(*inner, kManifestEntry);
  if (!manifest || !manifest_names(*manifest, asset)) return false;
  return verify_moved_original(store, folder, asset.sha256).has_value();
}

tl::expected<Asset, std::string> seal_into_archive(const SealServices& services, const Root& root,
                                                   const fs::path& path, std::string_view archive_id,
                                                   const PageMeasures& measures,
                                                   const std::optional<std::string>& origin) {
  if (!catalogue::is_valid_id(archive_id)) return fail(catalogue::kArchiveNotInLibrary);
  auto index = catalogue::load_index(root);
  if (!index) return fail(index.error());
  auto target = find_seal_target(*index, archive_id);
  if (!target) return fail(target.error());
  return seal_media(services, root, path, target->archive.collection_id, target->collection_name, target->archive,
                    measures, origin);
}

tl::expected<Asset, std::string> seal_media_file_task(catalogue::ReadAllowList& allow, const SealServices& services,
                                                      const Root& root, const std::string& path, const std::string& collection_id,
                                                      const std::string& collection_name,
                                                      const std::optional<std::string>& archive_id,
                                                      const PageMeasures& measures) {
  auto roots = catalogue::read_roots(root);
  if (!roots) return fail(roots.error());
  auto admitted = catalogue::check_read_allowed(allow, fs::path(path), *roots);
  if (!admitted) return fail(admitted.error());
  if (archive_id && !archive_id->empty()) {
    return seal_into_archive(services, root, *admitted, *archive_id, measures, std::nullopt);
  }
  return seal_media(services, root, *admitted, collection_id, collection_name, std::nullopt, measures, std::nullopt);
}

bool is_inside_folder(const std::optional<std::string>& folder, const fs::path& path) {
  if (!folder || !platform::is_existing_directory(fs::path(*folder)) || !fs::exists(path)) return false;
  return platform::is_same_or_inside(path, fs::path(*folder));
}

}  // namespace kv::vault
