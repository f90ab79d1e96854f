// A catalogue with sealed assets for tests of what follows a seal (exports, checks of received
// packages): app data, runtime and temporary folders of its own, an in-memory credential store, and
// assets whose package folders hold what sealing writes (sealed original with its key, package key
// and envelope around the inner package).
//
// Setting the environment (APPDATA, XDG_RUNTIME_DIR, TMPDIR) makes one fixture per test process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "catalogue/store.h"
#include "kvxproof/crypto.h"
#include "platform/credential_store.h"
#include "platform/uuid.h"
#include "support/app_folders.h"
#include "support/catalogue_fixtures.h"
#include "support/environment.h"
#include "support/media_bytes.h"
#include "support/temp_dir.h"
#include "vault/envelope.h"
#include "vault/inner_package.h"
#include "vault/original.h"

namespace kvtest {

// What a test may set on an asset before it is sealed.
struct AssetSpec {
  std::string filename = "photo.jpg";
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> anchor_reference;
  std::string seal_status = "sealed-local";
};

// A spec with `filename` and, when given, an anchor reference.
inline AssetSpec asset_named(std::string filename, std::optional<std::string> anchor_reference = std::nullopt) {
  AssetSpec spec;
  spec.filename = std::move(filename);
  spec.anchor_reference = std::move(anchor_reference);
  return spec;
}

class SealedCatalogue {
 public:
  SealedCatalogue() = default;
  SealedCatalogue(const SealedCatalogue&) = delete;
  SealedCatalogue& operator=(const SealedCatalogue&) = delete;

  const kv::catalogue::Root& root() const { return root_; }
  const std::filesystem::path& temp_folder() const { return temp_.path(); }
  kv::platform::CredentialStore store() { return memory_.store(); }
  kv::platform::InMemoryCredentialStore& memory() { return memory_; }

  // Changes index.json as another writer would: under the catalogue lock, loaded and written whole.
  void edit(const std::function<void(kv::catalogue::ArchiveIndex&)>& change) {
    auto lock = kv::catalogue::CatalogueLock::take(root_);
    ASSERT_TRUE(lock) << lock.error();
    auto index = kv::catalogue::load_or_create_index(root_);
    ASSERT_TRUE(index) << index.error();
    change(*index);
    ASSERT_TRUE(kv::catalogue::write_index(root_, *index));
  }

  // Seals `media` as a new asset of the first Archive and records it first in index.json.
  kv::catalogue::Asset seal(const std::string& media, const AssetSpec& spec = {}) {
    namespace catalogue = kv::catalogue;
    namespace vault = kv::vault;
    const std::filesystem::path source = sources_ / spec.filename;
    write_file(source, media);

    auto lock = catalogue::CatalogueLock::take(root_);
    EXPECT_TRUE(lock) << lock.error();
    auto index = catalogue::load_or_create_index(root_);
    EXPECT_TRUE(index) << index.error();
    catalogue::Asset asset;
    asset.id = kv::platform::new_uuid_v4();
    asset.collection_id = index->archives.front().collection_id;
    asset.archive_id = index->archives.front().id;
    asset.filename = spec.filename;
    asset.byte_size = media.size();
    asset.media_kind = "image";
    asset.mime_type = "application/octet-stream";
    asset.sha256 = kvxproof::sha256_hex(media);
    asset.sealed_at = "2024-05-01T09:03:07.045Z";
    asset.seal_status = spec.seal_status;
    asset.anchor_reference = spec.anchor_reference;
    asset.title = spec.title;
    asset.description = spec.description;

    auto folder = catalogue::package_dir(root_, index->archives, asset);
    EXPECT_TRUE(folder) << folder.error();
    {
      std::lock_guard seal_lock(vault::SEAL_LOCK);
      auto key = vault::seal_original(memory_.store(), *folder, asset.id, source, asset.mime_type, asset.filename,
                                      asset.sha256);
      EXPECT_TRUE(key) << key.error();
    }
    write_envelope(*folder, asset);
    index->assets.insert(index->assets.begin(), asset);
    auto written = catalogue::write_index(root_, *index);
    EXPECT_TRUE(written) << written.error();
    return asset;
  }

  // The inner package that sealing stores for `asset`.
  static kvxproof::Bytes inner_package(const kv::catalogue::Asset& asset) {
    namespace vault = kv::vault;
    vault::SealManifest manifest;
    manifest.byte_size = asset.byte_size;
    manifest.collection = "General";
    manifest.filename = asset.filename;
    manifest.id = asset.id;
    manifest.media_kind = asset.media_kind;
    manifest.mime_type = asset.mime_type;
    manifest.sealed_at = asset.sealed_at;
    manifest.sha256 = asset.sha256;
    vault::SealCertificate certificate;
    certificate.anchor_reference = asset.anchor_reference;
    certificate.collection = "General";
    certificate.filename = asset.filename;
    certificate.id = asset.id;
    certificate.sealed_at = asset.sealed_at;
    certificate.sha256 = asset.sha256;
    vault::SealReceipt receipt;
    receipt.id = asset.id;
    receipt.sealed_at = asset.sealed_at;
    receipt.sha256 = asset.sha256;
    auto zip = vault::write_package_zip(vault::manifest_json(manifest), vault::certificate_json(certificate),
                                        vault::receipt_json(receipt));
    EXPECT_TRUE(zip) << zip.error();
    return zip ? *zip : kvxproof::Bytes();
  }

  // The asset's package folder, as the vault is handed it.
  kv::platform::Beneath package_place(const kv::catalogue::Asset& asset) const {
    auto index = kv::catalogue::load_index(root_);
    auto folder = kv::catalogue::package_dir(root_, index->archives, asset);
    return folder ? *folder : kv::platform::Beneath{};
  }

  // The asset's package folder.
  std::filesystem::path package_folder(const kv::catalogue::Asset& asset) const {
    return package_place(asset).full();
  }

 private:
  static void write_envelope(const kv::platform::Beneath& folder, const kv::catalogue::Asset& asset) {
    namespace vault = kv::vault;
    auto key = vault::new_package_key();
    ASSERT_TRUE(key) << key.error();
    auto envelope = vault::seal_package_envelope(*key, inner_package(asset));
    ASSERT_TRUE(envelope) << envelope.error();
    auto envelope_written = vault::write_package_envelope(folder, *envelope);
    ASSERT_TRUE(envelope_written) << envelope_written.error();
    auto key_written = vault::write_package_key(folder, *key);
    ASSERT_TRUE(key_written) << key_written.error();
  }

  AppFolders folders_;
  TempDir temp_;
  TempDir sources_;
  // Made after every folder above, so that none of them lies in temp_. The temporary folder goes away
  // with the fixture; later fixtures of the process make their own.
  Environment temp_environment_{{"TMPDIR", temp_.path().c_str()}};
  kv::platform::InMemoryCredentialStore memory_;
  kv::catalogue::Root root_ = current_root();
};

}  // namespace kvtest
