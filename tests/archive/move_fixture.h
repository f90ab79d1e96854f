// A sealed catalogue for tests of package moves: real sealed packages (the vault's sealing) in the
// "Welcome" Archive of the Archive root, Archives created at will (with or without a storage path),
// assets filed into them with their package folders, and checks that a record leads to a whole
// package: its envelope opens and its sealed original matches the seal.
//
// Sets the environment (through SealedCatalogue): one fixture per test process at a time.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/drives.h"
#include "catalogue/store.h"
#include "support/catalogue_fixtures.h"
#include "vault/envelope.h"
#include "vault/original.h"
#include "vault/sealed_asset_fixture.h"

namespace kvtest {

class MoveCatalogue : public SealedCatalogue {
 public:
  // The catalogue as stored now.
  kv::catalogue::ArchiveIndex index() const {
    auto loaded = kv::catalogue::load_index(root());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : kv::catalogue::ArchiveIndex{};
  }

  std::string index_bytes() const { return read_file(root() / "index.json"); }

  kv::catalogue::Archive welcome() const { return index().archives.front(); }

  // A new Archive in a new collection, its packages under `storage` (none: the Archive root).
  kv::catalogue::Archive add_archive(const std::string& name, std::optional<std::filesystem::path> storage = {}) {
    kv::catalogue::Archive made;
    change_catalogue(root(), [&](kv::catalogue::ArchiveIndex& index) {
      auto collection =
          kv::catalogue::new_collection(kv::platform::new_uuid_v4(), name + " collection", index.libraries.front().id);
      index.collections.push_back(collection);
      made = kv::catalogue::new_archive(name, collection.id, index.archives.size());
      if (storage) made.storage_path = storage->string();
      index.archives.push_back(made);
    });
    return made;
  }

  // Seals `media` under `filename` and files it in `archive` (its package folder moves there).
  kv::catalogue::Asset seal_into(const kv::catalogue::Archive& archive, const std::string& filename,
                                 const std::string& media) {
    kv::catalogue::Asset asset = seal(media, asset_named(filename));
    const std::filesystem::path sealed_at = package_folder(asset);
    change_catalogue(root(), [&](kv::catalogue::ArchiveIndex& index) {
      for (auto& record : index.assets) {
        if (record.id == asset.id) {
          record.archive_id = archive.id;
          record.collection_id = archive.collection_id;
          asset = record;
        }
      }
    });
    const std::filesystem::path filed = package_folder(asset);
    if (filed != sealed_at) {
      std::filesystem::create_directories(filed.parent_path());
      std::filesystem::rename(sealed_at, filed);
    }
    return asset;
  }

  // `count` copies of `asset`, each a record of its own (a new id, "<stem>-<i>.jpg") with a copy of
  // its package in the same Archive: each proves as the original does, without a seal's cost.
  std::vector<kv::catalogue::Asset> clones_of(const kv::catalogue::Asset& asset, int count, const std::string& stem) {
    std::vector<kv::catalogue::Asset> clones;
    for (int i = 0; i < count; ++i) {
      kv::catalogue::Asset clone = asset;
      clone.id = kv::platform::new_uuid_v4();
      clone.filename = stem + "-" + std::to_string(i) + ".jpg";
      std::filesystem::copy(package_folder(asset), package_folder(asset).parent_path() / clone.id,
                            std::filesystem::copy_options::recursive);
      clones.push_back(clone);
    }
    change_catalogue(root(), [&](kv::catalogue::ArchiveIndex& index) {
      index.assets.insert(index.assets.end(), clones.begin(), clones.end());
    });
    return clones;
  }

  // Empty text when the asset's record names a folder whose package opens and whose sealed original
  // matches its seal; else what is wrong.
  std::string package_whole(const std::string& asset_id) {
    const kv::catalogue::ArchiveIndex now = index();
    for (const auto& asset : now.assets) {
      if (asset.id != asset_id) continue;
      auto folder = kv::catalogue::package_dir(root(), now.archives, asset);
      if (!folder) return "no package folder: " + folder.error();
      if (auto opened = kv::vault::open_package_envelope(*folder); !opened) return "envelope: " + opened.error();
      auto store = this->store();
      if (auto verified = kv::vault::verify_moved_original(store, *folder, asset.sha256); !verified) {
        return "original: " + verified.error();
      }
      if (!std::filesystem::exists(folder->full() / kv::catalogue::kOriginalPackageFile)) return "no sealed original";
      return "";
    }
    return "no record " + asset_id;
  }
};

// Writes the secrets `memory` holds as kv_command reads them from KV_TEST_CREDENTIALS (one line per
// credential: target name, user name and the secret in hexadecimal, separated by tabs), so that a
// command run in a process of its own opens the packages sealed here.
inline void write_tool_credentials(kv::platform::InMemoryCredentialStore& memory, const std::filesystem::path& file) {
  std::ofstream out(file);
  std::lock_guard lock(memory.mutex);
  for (const auto& [target, entry] : memory.entries) {
    out << target << '\t' << entry.user_name << '\t';
    for (std::uint8_t byte : entry.secret) out << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
    out << '\n';
  }
}

// Inode and modification time of every file below `folder`, to tell "nothing touched".
inline std::map<std::string, std::pair<ino_t, long>> file_identities(const std::filesystem::path& folder) {
  std::map<std::string, std::pair<ino_t, long>> seen;
  if (!std::filesystem::exists(folder)) return seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    // A folder's time changes with any probe file made and removed in it; only files count.
    const long modified = S_ISDIR(info.st_mode) ? 0 : info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1'000'000'000L;
    seen[entry.path().string()] = {info.st_ino, modified};
  }
  return seen;
}

}  // namespace kvtest
