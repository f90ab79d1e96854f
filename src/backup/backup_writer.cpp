#include "backup/backup_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_entry.h"
#include "catalogue/libraries.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "kvxproof/crypto.h"
#include "platform/folder_identity.h"
#include "platform/ordered_work.h"
#include "platform/os_error.h"
#include "platform/volumes.h"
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

// What one chosen asset brings into the backup, found before anything is written.
struct PlannedAsset {
  const Asset* asset = nullptr;
  Beneath package;
  std::uint64_t package_bytes = 0;             // the envelope's size: the plain package is no larger
  std::optional<std::uint64_t> original_bytes;  // when the package folder holds original.kvxproof
  std::vector<std::pair<std::string, std::uint64_t>> media;  // legacy plain copies: name, size
};

tl::expected<std::uint64_t, std::string> regular_file_size(const Beneath& place) {
  auto file = platform::open_regular_file(place);
  if (!file) return fail<std::uint64_t>(file.error());
  return platform::file_size(*file);
}

std::string listed_in_asset(const Asset& asset, std::string_view name) {
  return std::string(catalogue::kAssetsFolderName) + "/" + asset.id + "/" + std::string(name);
}

std::string listed_media(const Asset& asset, const std::string& name) {
  return listed_in_asset(asset, std::string(catalogue::kLegacyMediaFolder) + "/" + catalogue::to_valid_utf8(name));
}

tl::expected<PlannedAsset, std::string> plan_asset(catalogue::PackageFolders& packages, const Asset& asset,
                                                   const fs::path& folder) {
  auto package = packages.package_dir(asset);
  if (!package) return fail<PlannedAsset>(package.error());
  PlannedAsset planned{&asset, *package, 0, std::nullopt, {}};
  auto envelope = regular_file_size(*package / catalogue::kPackageEnvelopeFile);
  if (!envelope) return fail<PlannedAsset>(envelope.error());
  planned.package_bytes = *envelope;
  auto too_large = [&](const std::string& listed) {
    return fail<PlannedAsset>(backup_sentence(kEntryTooLargeFormat, joined_entry_path(folder, listed).string()));
  };
  const Beneath original = *package / catalogue::kOriginalPackageFile;
  if (platform::is_regular_file(original)) {
    auto size = regular_file_size(original);
    if (!size) return fail<PlannedAsset>(size.error());
    const std::string listed = listed_in_asset(asset, catalogue::kOriginalPackageFile);
    if (*size > backup_entry_limit(listed)) return too_large(listed);
    planned.original_bytes = *size;
  }
  const Beneath media = *package / catalogue::kLegacyMediaFolder;
  if (!platform::is_folder(media)) return planned;
  auto names = platform::list_folder(media);
  if (!names) return fail<PlannedAsset>(names.error());
  for (const auto& name : *names) {
    auto size = regular_file_size(media / name);
    if (!size) return fail<PlannedAsset>(size.error());
    const std::string listed = listed_media(asset, name);
    if (*size > backup_entry_limit(listed)) return too_large(listed);
    planned.media.emplace_back(name, *size);
  }
  return planned;
}

// The receipt items the planned backup will write, with stand-in digests: their paths and count.
std::vector<ReceiptFile> planned_receipt_files(const std::vector<PlannedAsset>& planned) {
  const std::string digest(64, '0');
  std::vector<ReceiptFile> files{{kBackupIndexFileName, digest}};
  for (const auto& item : planned) {
    files.push_back({listed_in_asset(*item.asset, catalogue::kPackageEnvelopeFile), digest});
    if (item.original_bytes) {
      files.push_back({listed_in_asset(*item.asset, catalogue::kOriginalPackageFile), digest});
      files.push_back({listed_in_asset(*item.asset, kOriginalUnlockFile), digest});
    }
    for (const auto& [name, size] : item.media) files.push_back({listed_media(*item.asset, name), digest});
  }
  return files;
}

// Sizes as the sentences show them: "12.3 MB" (decimal units, as drives are sold).
std::string size_text(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Refuses up front a backup the folder's drive has no room for. The earlier backup stays whole
// until the new one is complete, so all of the new one must fit beside it.
tl::expected<void, std::string> check_free_space(const fs::path& folder, std::uint64_t index_bytes,
                                                 std::uint64_t receipt_bytes, const std::vector<PlannedAsset>& planned) {
  auto space = platform::free_space(folder);
  if (!space) return {};
  const std::uint64_t block = space->block_bytes;
  auto on_disk = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block + block; };
  std::uint64_t needed = on_disk(index_bytes) + on_disk(receipt_bytes);
  for (const auto& item : planned) {
    needed += on_disk(item.package_bytes) + 2 * block;  // the asset's folders
    if (item.original_bytes) needed += on_disk(*item.original_bytes) + on_disk(kUnlockKeyLimit);
    for (const auto& [name, size] : item.media) needed += on_disk(size);
  }
  if (needed <= space->available_bytes) return {};
  std::string text(kBackupNoRoomFormat);
  text.replace(text.find("{}"), 2, size_text(needed));
  text.replace(text.find("{}"), 2, size_text(space->available_bytes));
  return tl::make_unexpected(std::move(text));
}

ReceiptScope scope_of(const BackupFilter& filter) {
  ReceiptScope scope;
  if (filter.archive_id) scope["archiveId"] = *filter.archive_id;
  if (filter.asset_id) scope["assetId"] = *filter.asset_id;
  if (filter.collection_id) scope["collectionId"] = *filter.collection_id;
  return scope;
}

// A backup may replace an earlier one of the same items, never one of others. A receipt written
// before receipts named their scope may be replaced by a backup that holds every asset it held.
bool may_replace(const ReceiptOutline& earlier, const BackupFilter& filter, const ArchiveIndex& subset) {
  if (earlier.scope) return *earlier.scope == scope_of(filter);
  std::set<std::string, std::less<>> new_packages;
  for (const auto& asset : subset.assets) new_packages.insert(listed_in_asset(asset, catalogue::kPackageEnvelopeFile));
  const std::string package_end = std::string("/") + catalogue::kPackageEnvelopeFile;
  return std::all_of(earlier.digests.begin(), earlier.digests.end(), [&](const auto& listed) {
    const std::string& path = listed.first;
    const bool is_package = path.starts_with(std::string(catalogue::kAssetsFolderName) + "/") && path.ends_with(package_end);
    return !is_package || new_packages.contains(path);
  });
}

// Writes `bytes` as the new file `place`; the digest of the bytes.
tl::expected<std::string, std::string> write_entry(const Beneath& place, std::string_view bytes) {
  auto file = platform::create_new_file(place);
  if (!file) return fail<std::string>(file.error());
  if (!platform::write_all(file->get(), platform::as_bytes(bytes))) return fail<std::string>(platform::last_os_error_text());
  if (auto closed = file->close(); !closed) return fail<std::string>(closed.error());
  return sha256_hex(bytes);
}

// Copies the plain file at `source` (never through a link) to the new file `place`, hashing what it
// writes: the digest of the copy, which is read once. A source that grew past `limit` since it was
// planned fails with the sentence that names `shown`.
tl::expected<std::string, std::string> copy_entry(const Beneath& source, const Beneath& place, std::uint64_t limit,
                                                  const fs::path& shown) {
  auto input = platform::open_regular_file(source);
  if (!input) return fail<std::string>(input.error());
  platform::expect_sequential_reads(*input);
  auto output = platform::create_new_file(place);
  if (!output) return fail<std::string>(output.error());
  kvxproof::Sha256 hasher;
  std::vector<std::uint8_t> buffer(kBackupPieceBytes);
  std::uint64_t total = 0;
  for (;;) {
    const std::int64_t got = platform::read_at(*input, total, buffer.data(), buffer.size());
    if (got < 0) return fail<std::string>(platform::last_os_error_text());
    if (got == 0) break;
    const auto piece = static_cast<std::size_t>(got);
    total += piece;
    if (total > limit) return fail<std::string>(backup_sentence(kEntryTooLargeFormat, shown.string()));
    hasher.update(buffer.data(), piece);
    if (!platform::write_all(output->get(), platform::Bytes(buffer.data(), piece))) {
      return fail<std::string>(platform::last_os_error_text());
    }
  }
  if (auto closed = output->close(); !closed) return fail<std::string>(closed.error());
  return hasher.finish_hex();
}

// Writes a backup's files into a staging folder beside the earlier backup, never over it. Each
// file's digest is taken from the bytes as they are written, and each size is held to its limit
// then: the receipt is right by construction, so the staging folder is not read back. Safe from
// several threads at once, one asset each.
class BackupWriter {
 public:
  using Written = tl::expected<std::vector<ReceiptFile>, std::string>;

  BackupWriter(const platform::CredentialStore& store, Beneath staging, fs::path folder)
      : store_(store), staging_(std::move(staging)), folder_(std::move(folder)) {}

  tl::expected<ReceiptFile, std::string> write_index(std::string_view text) const {
    return written(kBackupIndexFileName, text);
  }

  // The asset's files, in the receipt's order.
  Written write_asset(const PlannedAsset& planned) const {
    auto inner = vault::open_package_envelope(planned.package);
    if (!inner) return tl::make_unexpected(inner.error());
    const std::string listed = listed_in_asset(*planned.asset, catalogue::kPackageEnvelopeFile);
    if (inner->size() > backup_entry_limit(listed)) {
      return tl::make_unexpected(backup_sentence(kEntryTooLargeFormat, joined_entry_path(folder_, listed).string()));
    }
    // The asset's folders are made here without a flush each: the whole staging folder is flushed
    // once before the receipt names anything in it.
    const fs::path asset_folder = fs::path(catalogue::kAssetsFolderName) / planned.asset->id;
    const fs::path made = planned.media.empty() ? asset_folder : asset_folder / catalogue::kLegacyMediaFolder;
    if (auto created = platform::create_folders(staging_.full() / made); !created) return tl::make_unexpected(created.error());
    std::vector<ReceiptFile> files;
    std::string failure;
    auto add = [&](tl::expected<ReceiptFile, std::string> item) {
      if (!item) failure = std::move(item.error());
      else files.push_back(std::move(*item));
      return item.has_value();
    };
    if (!add(written(listed, std::string_view(reinterpret_cast<const char*>(inner->data()), inner->size())))) {
      return tl::make_unexpected(failure);
    }
    if (planned.original_bytes) {
      const std::string original = listed_in_asset(*planned.asset, catalogue::kOriginalPackageFile);
      if (!add(copied(planned.package / catalogue::kOriginalPackageFile, original))) return tl::make_unexpected(failure);
      // A key that cannot be opened here leaves a backup that holds the sealed original without it.
      auto unlock = vault::open_original_key(store_, planned.package);
      if (unlock && !add(written(listed_in_asset(*planned.asset, kOriginalUnlockFile), *unlock))) {
        return tl::make_unexpected(failure);
      }
    }
    for (const auto& [name, size] : planned.media) {
      const Beneath source = planned.package / catalogue::kLegacyMediaFolder / name;
      if (!add(copied(source, listed_media(*planned.asset, name)))) return tl::make_unexpected(failure);
    }
    return files;
  }

  // Flushes every file written, then writes the receipt listing `files` (flushed itself): from then
  // on the staging folder holds a complete backup, whatever happens to the process.
  tl::expected<void, std::string> complete(const std::vector<ReceiptFile>& files,
                                           const std::optional<std::string>& collection_name,
                                           const ReceiptScope& scope) const {
    auto staged = platform::open_folder(staging_);
    if (!staged) return tl::make_unexpected(staged.error());
    if (auto flushed = platform::flush_file_system(*staged); !flushed) return flushed;
    const std::string text = backup_receipt_text(collection_name, catalogue::now_timestamp(), files, scope);
    if (auto written = platform::write_new_file(staging_ / kReceiptFileName, platform::as_bytes(text)); !written) {
      return written;
    }
    return platform::flush(*staged);
  }

 private:
  tl::expected<ReceiptFile, std::string> written(const std::string& listed, std::string_view bytes) const {
    auto digest = write_entry(staging_ / listed, bytes);
    if (!digest) return tl::make_unexpected(digest.error());
    return ReceiptFile{listed, std::move(*digest)};
  }

  tl::expected<ReceiptFile, std::string> copied(const Beneath& source, const std::string& listed) const {
    auto digest = copy_entry(source, staging_ / listed, backup_entry_limit(listed), joined_entry_path(folder_, listed));
    if (!digest) return tl::make_unexpected(digest.error());
    return ReceiptFile{listed, std::move(*digest)};
  }

  const platform::CredentialStore& store_;
  Beneath staging_;
  fs::path folder_;  // the chosen folder, as sentences name the files
};

// The outermost part of `listed` that the chosen folder lacks, as a path below it; the file itself
// when every folder on its way is there.
fs::path first_missing_part(const Beneath& chosen, const std::string& listed) {
  fs::path part;
  for (const auto& component : fs::path(listed)) {
    part /= component;
    if (!platform::exists(chosen / part)) return part;
  }
  return part;
}

// Moves the files of a complete staging folder into the chosen folder in the order of `paths`, the
// receipt last, once every file it names is on disk there. A folder the chosen folder lacks goes
// over whole, with one rename. Files already moved (by a run killed midway) are passed over.
tl::expected<void, std::string> move_into_place(const Beneath& staging, const fs::path& folder,
                                                const std::vector<std::string>& paths) {
  const Beneath chosen{folder, {}};
  for (const std::string& path : paths) {
    if (!platform::exists(staging / path)) continue;
    const fs::path part = first_missing_part(chosen, path);
    if (part != fs::path(path)) {
      if (auto moved = platform::rename_beneath(staging / part, chosen / part, false, false); !moved) return moved;
      continue;
    }
    if (auto moved = platform::rename_beneath(staging / path, chosen / path, true, false); !moved) return moved;
  }
  auto top = platform::open_folder(chosen);
  if (!top) return tl::make_unexpected(top.error());
  if (auto flushed = platform::flush_file_system(*top); !flushed) return flushed;
  return platform::rename_beneath(staging / kReceiptFileName, chosen / kReceiptFileName);
}

// The paths of the staging folder's receipt; none when it cannot be read.
std::optional<std::vector<std::string>> staged_paths(const fs::path& staging) {
  auto outline = read_receipt_outline(staging);
  if (!outline) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& [path, digest] : outline->digests) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Finishes what earlier runs killed in the folder left. A complete staging folder (one that holds
// its receipt) is moved into place, as its run would have done, when the folder reads as the backup
// it completes; it is removed when the folder is valid without it, and otherwise left alone, as
// what a restore may still need. An incomplete one is removed.
void settle_earlier_runs(const fs::path& folder) {
  auto names = platform::list_folder(Beneath{folder, {}});
  if (!names) return;
  std::optional<tl::expected<ValidBackup, std::string>> valid;
  for (const auto& name : *names) {
    if (!name.starts_with(kBackupStagingPrefix) || platform::temporary_folder_in_use(folder / name)) continue;
    const Beneath staging{folder, name};
    if (platform::is_regular_file(staging / kReceiptFileName)) {
      // Validation reads the whole backup: only after a run was killed while it moved into place.
      if (!valid) valid = open_valid_backup(folder);
      if (!*valid) continue;
      const std::string& pending = (*valid)->pending_name;
      if (!pending.empty() && pending != name) continue;
      if (pending == name) {
        auto paths = staged_paths(staging.full());
        if (!paths || !move_into_place(staging, folder, *paths)) continue;
      }
    }
    (void)platform::remove_tree(staging);
  }
}

// The order in which the new backup's files go into place: the files the earlier receipt does not
// list, or lists with the same digest, first (until then the earlier backup still validates), then
// those it lists with other digests.
std::vector<std::string> moving_order(const std::vector<ReceiptFile>& files, const std::optional<ReceiptOutline>& earlier) {
  auto changes_earlier = [&](const ReceiptFile& file) {
    if (!earlier) return false;
    auto listed = earlier->digests.find(file.path);
    return listed != earlier->digests.end() && listed->second != file.sha256;
  };
  std::vector<std::string> order;
  for (const auto& file : files) {
    if (!changes_earlier(file)) order.push_back(file.path);
  }
  for (const auto& file : files) {
    if (changes_earlier(file)) order.push_back(file.path);
  }
  return order;
}

}  // namespace

namespace {

// The subset of `catalogue` whose assets are `chosen` (taken from it by `filter`).
BackupSubset subset_with(const ArchiveIndex& catalogue, std::vector<Asset> chosen, const BackupFilter& filter) {
  BackupSubset subset;
  subset.index.version = catalogue::INDEX_VERSION;
  subset.index.assets = std::move(chosen);
  const bool any_filter = filter.archive_id || filter.collection_id || filter.asset_id;
  if (!any_filter) {
    subset.index.libraries = catalogue.libraries;
    subset.index.collections = catalogue.collections;
    subset.index.archives = catalogue.archives;
    // Without a filter every asset is chosen: the first chosen is the catalogue's first.
    if (!subset.index.assets.empty()) {
      if (auto* collection = find_collection(catalogue, subset.index.assets.front().collection_id)) {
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

}  // namespace

BackupSubset choose_backup_subset(const ArchiveIndex& catalogue, const BackupFilter& filter) {
  return subset_with(catalogue, kept(catalogue.assets, [&](const Asset& asset) { return asset_matches(asset, filter); }),
                     filter);
}

BackupSubset choose_backup_subset(ArchiveIndex&& catalogue, const BackupFilter& filter) {
  std::vector<Asset> chosen;
  for (auto& asset : catalogue.assets) {
    if (asset_matches(asset, filter)) chosen.push_back(std::move(asset));
  }
  std::vector<Asset>().swap(catalogue.assets);
  return subset_with(catalogue, std::move(chosen), filter);
}

std::string backup_receipt_text(const std::optional<std::string>& collection_name, const std::string& created_at,
                                const std::vector<ReceiptFile>& files, const ReceiptScope& scope) {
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
  receipt[kReceiptScopeKey] = nlohmann::ordered_json::object();
  for (const auto& [key, id] : scope) receipt[kReceiptScopeKey][key] = id;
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
  BackupSubset subset = choose_backup_subset(std::move(*catalogue), filter);
  if (filter.asset_id && subset.index.assets.empty()) return fail<std::uint64_t>(catalogue::kPackageNotInArchive);
  if (is_inside_archive_folders(root, *catalogue, folder)) return fail<std::uint64_t>(kBackupInsideArchive);

  // Everything that can refuse the backup is checked before anything is written.
  std::vector<PlannedAsset> planned;
  catalogue::PackageFolders packages(root, catalogue->archives);
  for (const auto& asset : subset.index.assets) {
    auto item = plan_asset(packages, asset, folder);
    if (!item) return fail<std::uint64_t>(item.error());
    planned.push_back(std::move(*item));
  }
  std::string index_text = catalogue::serialize_index(subset.index);
  if (index_text.size() > kBackupCatalogueLimit) {
    return fail<std::uint64_t>(backup_sentence(kEntryTooLargeFormat, (folder / kBackupIndexFileName).string()));
  }
  const ReceiptScope scope = scope_of(filter);
  const std::uint64_t receipt_bytes =
      backup_receipt_text(subset.collection_name, catalogue::now_timestamp(), planned_receipt_files(planned), scope).size();
  if (receipt_bytes > kBackupCatalogueLimit) {
    return fail<std::uint64_t>(backup_sentence(kEntryTooLargeFormat, (folder / kReceiptFileName).string()));
  }
  settle_earlier_runs(folder);
  const std::optional<ReceiptOutline> earlier = read_receipt_outline(folder);
  if (earlier && !may_replace(*earlier, filter, subset.index)) return fail<std::uint64_t>(kOtherBackupInFolder);
  if (auto room = check_free_space(folder, index_text.size(), receipt_bytes, planned); !room) {
    return fail<std::uint64_t>(room.error());
  }

  if (auto made = platform::create_folders(folder); !made) return fail<std::uint64_t>(made.error());
  // The new backup is written whole beside the earlier one; a failure or a kill before it is
  // complete leaves the earlier one as it was (the staging folder goes with the failure, or with the
  // next run). A kill while it moves into place leaves both readable: see validate_archive_backup.
  auto staging = platform::PrivateTemporaryFolder::create(folder, kBackupStagingPrefix);
  if (!staging) return fail<std::uint64_t>(staging.error());
  const Beneath staged{staging->path(), {}};
  // Every unlock key is opened with the wrap key: the store is asked once for the whole backup.
  const platform::CredentialStore remembering = platform::remembering_reads(store);
  const BackupWriter writer(remembering, staged, folder);
  // The assets' files are written on worker threads while this one writes index.json; the receipt
  // lists them, and the first failure is reported, in the catalogue's order all the same.
  platform::OrderedWork<BackupWriter::Written> assets(
      planned.size(), [&](std::size_t i) { return writer.write_asset(planned[i]); }, platform::file_worker_count());
  std::vector<ReceiptFile> files;
  auto index_item = writer.write_index(index_text);
  if (!index_item) return fail<std::uint64_t>(index_item.error());
  files.push_back(std::move(*index_item));
  std::string().swap(index_text);
  for (std::size_t i = 0; i < planned.size(); ++i) {
    auto written = assets.take(i);
    if (!written) return fail<std::uint64_t>(written.error());
    std::move(written->begin(), written->end(), std::back_inserter(files));
  }
  if (auto complete = writer.complete(files, subset.collection_name, scope); !complete) {
    return fail<std::uint64_t>(complete.error());
  }
  if (auto moved = move_into_place(staged, folder, moving_order(files, earlier)); !moved) {
    // The folder may now hold part of each backup: the complete staging folder is what makes the new
    // one readable, and the next run finishes moving it.
    staging->keep();
    return fail<std::uint64_t>(moved.error());
  }
  return subset.index.assets.size();
}

}  // namespace kv::backup
