// Catalogue helpers for the test suites that link kv_catalogue: a sealed asset's record as tests
// place it in index.json, and a change of the stored catalogue made the way a command makes it.
//
// Header-only, so that kv_test_support itself links no product library. change_catalogue takes the
// catalogue lock; call it from a thread that does not hold it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "catalogue/records.h"
#include "catalogue/store.h"
#include "support/temp_dir.h"

namespace kvtest {

// The record of a sealed picture "beach.jpg" with id `id`, filed in the given collection and Archive.
inline kv::catalogue::Asset asset_record(std::string id, std::string collection_id, std::string archive_id) {
  kv::catalogue::Asset asset;
  asset.id = std::move(id);
  asset.collection_id = std::move(collection_id);
  asset.archive_id = std::move(archive_id);
  asset.filename = "beach.jpg";
  asset.byte_size = 1234;
  asset.media_kind = "image";
  asset.mime_type = "application/octet-stream";
  asset.sha256 = std::string(64, 'a');
  asset.sealed_at = "2024-05-01T09:03:07.045Z";
  asset.seal_status = "sealed-local";
  return asset;
}

// The same record filed in `archive` and its collection.
inline kv::catalogue::Asset asset_record(const kv::catalogue::Archive& archive, std::string id) {
  return asset_record(std::move(id), archive.collection_id, archive.id);
}

// The Archive root as a command finds it from the folders the test set in the environment (APPDATA,
// HOME), or from `overrides`.
inline kv::catalogue::Root current_root(kv::platform::PlaceOverrides overrides = {}) {
  kv::platform::Places places(std::move(overrides));
  auto root = kv::catalogue::archive_root(places);
  EXPECT_TRUE(root) << root.error();
  return root ? *root : kv::catalogue::Root{};
}

// A Root at `folder` (with `home` as the home folder) for tests that work on a root directly. Its
// lock files go to one app data folder that the test process shares, apart from `folder`, so the
// root holds only what the code under test writes there.
inline kv::catalogue::Root root_at(std::filesystem::path folder,
                                   std::optional<std::filesystem::path> home = std::nullopt) {
  static const TempDir shared_app_data;
  return kv::catalogue::Root{std::move(folder), shared_app_data.path(), std::move(home)};
}

// Loads the catalogue of `root` (made when missing), applies `change` to it and writes it back, all
// under the catalogue lock, as another command would.
template <typename Change>
void change_catalogue(const kv::catalogue::Root& root, Change change) {
  auto lock = kv::catalogue::CatalogueLock::take(root);
  ASSERT_TRUE(lock) << lock.error();
  auto loaded = kv::catalogue::load_or_create_index(root);
  ASSERT_TRUE(loaded) << loaded.error();
  change(*loaded);
  ASSERT_TRUE(kv::catalogue::write_index(root, *loaded));
}

}  // namespace kvtest
