#include "backup/backup_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_entry.h"
#include "catalogue/libraries.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "platform/folder_identity.h"
#include "platform/os_error.h"
#include "vault/envelope.h"
#include "vault/original.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using catalogue::ArchiveIndex;
using catalogue::Asset;
using platform::Beneath;

template <typename T>
tl::expected<T, std::string> fail(std::string text) {
  return tl::make_unexpected(std::move(text));
}

template <typename Record, typename Keep>
std::vector<Record> kept(const std::vector<Record>& records, Keep keep) {
  std::vector<Record> out;
  std::copy_if(records.begin(), records.end(), std::back_inserter(out), keep);
  return out;
}

const catalogue::Collection* find_collection(const ArchiveIndex& index, std::string_view id) {
  for (const auto& collection : index.collections) {
    if (collection.id == id) return &collection;
  }
  return nullptr;
}

bool asset_matches(const Asset& asset, const BackupFilter& filter) {
  return (!filter.collection_id || asset.collection_id == *filter.collection_id) &&
         (!filter.archive_id || asset.archive_id == *filter.archive_id) &&
         (!filter.asset_id || asset.id == *filter.asset_id);
}

// The folders a backup must not be written into, as the catalogue names them.
struct ArchiveFolders {
  std::vector<fs::path> exact;       // the root and each Archive's folder
  std::vector<fs::path> and_below;   // "assets" folders and the preview folders, with all below them
};

ArchiveFolders archive_folders(const catalogue::Root& root, const ArchiveIndex& catalogue) {
  ArchiveFolders folders;
  auto add_archive_folder = [&](const fs::path& folder) {
    folders.exact.push_back(folder);
    folders.and_below.push_back(folder / catalogue::kAssetsFolderName);
  };
  add_archive_folder(root.folder);
  folders.and_below.push_back(root / catalogue::kPreviewFolder);
  folders.and_below.push_back(root / catalogue::kHiddenPreviewFolder);
  for (const auto& archive : catalogue.archives) {
    if (!archive.storage_path || catalogue::trim_white_space(*archive.storage_path).empty()) continue;
    add_archive_folder(fs::path(*archive.storage_path) / catalogue::ARCHIVE_FOLDER_NAME);
  }
  return folders;
}

// Writes `bytes` to `place` under a temporary name and renames it into place; the digest of the bytes.
tl::expected<std::string, std::string> write_entry(const Beneath& place, std::string_view bytes) {
  auto file = platform::AtomicFile::create(place);
  if (!file) return fail<std::string>(file.error());
  if (!platform::write_all(file->fd(), platform::as_bytes(bytes))) return fail<std::string>(platform::last_os_error_text());
  if (auto committed = file->commit(); !committed) return fail<std::string>(committed.error());
  return sha256_hex(bytes);
}

// Copies the plain file at `source` (never through a link) to `place` under a temporary name.
tl::expected<void, std::string> copy_entry(const Beneath& source, const Beneath& place) {
  auto input = platform::open_regular_file(source);
  if (!input) return tl::make_unexpected(input.error());
  auto output = platform::AtomicFile::create(place);
  if (!output) return tl::make_unexpected(output.error());
  // No limit here: the digest read back from the copy holds it to the limit of its path.
  auto copied = copy_file_data(input->get(), output->fd(), std::numeric_limits<std::uint64_t>::max() - 1);
  if (!copied) return tl::make_unexpected(copied.error());
  return output->commit();
}

// A copied file's digest, read back from the backup under the limit of its listed path.
tl::expected<ReceiptFile, std::string> copy_and_digest(const Beneath& source, const Beneath& backup,
                                                       const std::string& listed) {
  if (auto copied = copy_entry(source, backup / listed); !copied) return fail<ReceiptFile>(copied.error());
  auto digest = digest_backup_entry(backup.full() / listed, backup_entry_limit(listed));
  if (!digest) return fail<ReceiptFile>(digest.error());
  return ReceiptFile{listed, std::move(*digest)};
}

class BackupWriter {
 public:
  BackupWriter(const platform::CredentialStore& store, const catalogue::Root& root, const ArchiveIndex& catalogue,
               Beneath backup)
      : store_(store), root_(root), catalogue_(catalogue), backup_(std::move(backup)) {}

  tl::expected<void, std::string> write_index(const ArchiveIndex& subset) {
    auto digest = write_entry(backup_ / kBackupIndexFileName, catalogue::serialize_index(subset));
    if (!digest) return tl::make_unexpected(digest.error());
    files_.push_back({kBackupIndexFileName, std::move(*digest)});
    return {};
  }

  tl::expected<void, std::string> write_asset(const Asset& asset) {
    auto package = catalogue::package_dir(root_, catalogue_.archives, asset);
    if (!package) return tl::make_unexpected(package.error());
    auto inner = vault::open_package_envelope(*package);
    if (!inner) return tl::make_unexpected(inner.error());
    const std::string prefix = std::string(catalogue::kAssetsFolderName) + "/" + asset.id + "/";
    auto written = add_written(prefix + catalogue::kPackageEnvelopeFile,
                               std::string_view(reinterpret_cast<const char*>(inner->data()), inner->size()));
    if (!written) return written;
    if (auto original = write_original(*package, prefix); !original) return original;
    return write_media(*package, prefix);
  }

  tl::expected<void, std::string> write_receipt(const std::optional<std::string>& collection_name) {
    const std::string text = backup_receipt_text(collection_name, catalogue::now_timestamp(), files_);
    return platform::write_file_atomic(backup_ / kReceiptFileName, text);
  }

 private:
  tl::expected<void, std::string> add_written(const std::string& listed, std::string_view bytes) {
    auto digest = write_entry(backup_ / listed, bytes);
    if (!digest) return tl::make_unexpected(digest.error());
    files_.push_back({listed, std::move(*digest)});
    return {};
  }

  tl::expected<void, std::string> add_copied(const Beneath& source, const std::string& listed) {
    auto item = copy_and_digest(source, backup_, listed);
    if (!item) return tl::make_unexpected(item.error());
    files_.push_back(std::move(*item));
    return {};
  }

  tl::expected<void, std::string> write_original(const Beneath& package, const std::string& prefix) {
    const Beneath original = package / catalogue::kOriginalPackageFile;
    if (!platform::is_regular_file(original)) return {};
    if (auto copied = add_copied(original, prefix + catalogue::kOriginalPackageFile); !copied) return copied;
    // A key that cannot be opened here leaves a backup that holds the sealed original without it.
    auto unlock = vault::open_original_key(store_, package);
    if (!unlock) return {};
    return add_written(prefix + kOriginalUnlockFile, *unlock);
  }

  tl::expected<void, std::string> write_media(const Beneath& package, const std::string& prefix) {
    const Beneath media = package / catalogue::kLegacyMediaFolder;
    if (!platform::is_folder(media)) return {};
    auto names = platform::list_folder(media);
    if (!names) return tl::make_unexpected(names.error());
    for (const auto& name : *names) {
      const std::string listed = prefix + catalogue::kLegacyMediaFolder + "/" + catalogue::to_valid_utf8(name);
      if (auto copied = add_copied(media / name, listed); !copied) return copied;
    }
    return {};
  }

  const platform::CredentialStore& store_;
  const catalogue::Root& root_;
  const ArchiveIndex& catalogue_;
  Beneath backup_;
  std::vector<ReceiptFile> files_;
};

}  // namespace

BackupSubset choose_backup_subset(const ArchiveIndex& catalogue, const BackupFilter& filter) {
  BackupSubset subset;
  subset.index.version = catalogue::INDEX_VERSION;
  subset.index.assets = kept(catalogue.assets, [&](const Asset& asset) { return asset_matches(asset, filter); });
  const bool any_filter = filter.archive_id || filter.collection_id || filter.asset_id;
  if (!any_filter) {
    subset.index.libraries = catalogue.libraries;
    subset.index.collections = catalogue.collections;
    subset.index.archives = catalogue.archives;
    if (!catalogue.assets.empty()) {
      if (auto* collection = find_collection(catalogue, catalogue.assets.front().collection_id)) {
        subset.collection_name = collection->name;
      }
    }
    return subset;
  }

  std::string collection_id;
  if (filter.archive_id) {
    subset.index.archives = kept(catalogue.archives, [&](const auto& archive) { return archive.id == *filter.archive_id; });
    if (!subset.index.archives.empty()) collection_id = subset.index.archives.front().collection_id;
  } else if (filter.collection_id) {
    collection_id = *filter.collection_id;
    std::set<std::string, std::less<>> archive_ids;
    for (const auto& asset : subset.index.assets) {
      if (!asset.archive_id.empty()) archive_ids.insert(asset.archive_id);
    }
    subset.index.archives = kept(catalogue.archives, [&](const auto& archive) { return archive_ids.contains(archive.id); });
  } else if (!subset.index.assets.empty()) {
    const Asset& asset = subset.index.assets.front();
    collection_id = asset.collection_id;
    subset.index.archives = kept(catalogue.archives, [&](const auto& archive) { return archive.id == asset.archive_id; });
  }
  subset.index.collections = kept(catalogue.collections, [&](const auto& c) { return c.id == collection_id; });
  if (!subset.index.collections.empty()) subset.collection_name = subset.index.collections.front().name;
  std::set<std::string, std::less<>> library_ids;
  for (const auto& collection : subset.index.collections) {
    if (collection.library_id) library_ids.insert(*collection.library_id);
  }
  subset.index.libraries = kept(catalogue.libraries, [&](const auto& library) { return library_ids.contains(library.id); });
  return subset;
}

std::string backup_receipt_text(const std::optional<std::string>& collection_name, const std::string& created_at,
                                const std::vector<ReceiptFile>& files) {
  nlohmann::ordered_json receipt;
  receipt["collectionName"] = collection_name ? nlohmann::ordered_json(*collection_name) : nlohmann::ordered_json(nullptr);
  receipt["createdAt"] = created_at;
  receipt["files"] = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    nlohmann::ordered_json item;
    item["path"] = file.path;
    item["sha256"] = file.sha256;
    receipt["files"].push_back(std::move(item));
  }
  receipt["kind"] = kBackupKind;
  receipt["version"] = 1;
  return receipt.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_inside_archive_folders(const catalogue::Root& root, const ArchiveIndex& catalogue, const fs::path& folder) {
  // By folder identity: the root reached through a bind mount or a second mount of its drive is the
  // root, and a backup's plain packages and unlock keys written there would replace the live ones.
  const ArchiveFolders folders = archive_folders(root, catalogue);
  return std::any_of(folders.exact.begin(), folders.exact.end(),
                     [&](const fs::path& exact) { return platform::same_folder(folder, exact); }) ||
         std::any_of(folders.and_below.begin(), folders.and_below.end(),
                     [&](const fs::path& guarded) { return platform::is_same_or_inside(folder, guarded); });
}

tl::expected<std::uint64_t, std::string> write_archive_backup(const platform::CredentialStore& store,
                                                              const catalogue::Root& root, const fs::path& folder,
                                                              const BackupFilter& filter) {
  auto catalogue = catalogue::load_index(root);
  if (!catalogue) return fail<std::uint64_t>(catalogue.error());
  if (filter.archive_id && std::none_of(catalogue->archives.begin(), catalogue->archives.end(),
                                        [&](const auto& archive) { return archive.id == *filter.archive_id; })) {
    return fail<std::uint64_t>(catalogue::kArchiveNotInLibrary);
  }
  BackupSubset subset = choose_backup_subset(*catalogue, filter);
  if (filter.asset_id && subset.index.assets.empty()) return fail<std::uint64_t>(catalogue::kPackageNotInArchive);
  if (is_inside_archive_folders(root, *catalogue, folder)) return fail<std::uint64_t>(kBackupInsideArchive);

  if (auto made = platform::create_folders(folder); !made) return fail<std::uint64_t>(made.error());
  const Beneath backup{folder, {}};
  // Without its receipt an older backup no longer validates, so a run killed between two renames
  // never leaves an old receipt beside new files.
  if (auto removed = platform::remove_file(backup / kReceiptFileName); !removed && platform::exists(backup / kReceiptFileName)) {
    return fail<std::uint64_t>(removed.error());
  }
  BackupWriter writer(store, root, *catalogue, backup);
  if (auto written = writer.write_index(subset.index); !written) return fail<std::uint64_t>(written.error());
  for (const auto& asset : subset.index.assets) {
    if (auto written = writer.write_asset(asset); !written) return fail<std::uint64_t>(written.error());
  }
  if (auto written = writer.write_receipt(subset.collection_name); !written) return fail<std::uint64_t>(written.error());
  if (auto valid = validate_archive_backup(folder); !valid) return fail<std::uint64_t>(valid.error());
  return subset.index.assets.size();
}

}  // namespace kv::backup
