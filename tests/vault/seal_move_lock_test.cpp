// Sealing against package moves: a seal waits while a move holds the package-move lock, and then
// writes its package where the Archive's record says at that moment.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/drives.h"
#include "catalogue/package_move_lock.h"
#include "catalogue/store.h"
#include "media/card.h"
#include "support/app_folders.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"
#include "vault/seal.h"

namespace {

namespace fs = std::filesystem;
namespace cat = kv::catalogue;
namespace vault = kv::vault;

std::string small_jpeg() {
  kv::media::RgbImage picture;
  picture.width = 24;
  picture.height = 16;
  picture.pixels.assign(std::size_t{24} * 16 * 3, 0x80);
  auto encoded = kv::media::encode_card_jpeg(picture);
  return std::string(encoded->begin(), encoded->end());
}

class SealDuringMove : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = cat::Root{folders_.appdata / "root", folders_.appdata.path(), std::nullopt};
    auto index = cat::load_index(root_);
    ASSERT_TRUE(index) << index.error();
    welcome_ = index->archives.at(0);
    kvtest::write_file(picture_, small_jpeg());
  }

  // The Archive's packages now live on `drive_`, as a finished move leaves the record.
  void repoint_welcome() {
    kvtest::change_catalogue(root_, [&](cat::ArchiveIndex& index) { index.archives[0].storage_path = drive_.path().string(); });
  }

  // Empty text when index.json names the asset's package where the package is.
  std::string recorded_where_written(const cat::Asset& asset) {
    const fs::path expected = drive_ / cat::ARCHIVE_FOLDER_NAME / "assets" / asset.id;
    if (!fs::exists(expected / "package.kvw")) return "the package is not on the Archive's new drive";
    if (fs::exists(root_ / "assets" / asset.id)) return "a package folder was left in the old place";
    auto found = cat::locate_package(root_, asset.id);
    if (!found || !cat::same_path(found->full(), expected)) return "the record names another folder";
    return "";
  }

  kvtest::AppFolders folders_;
  kvtest::TempDir elsewhere_;
  kvtest::TempDir drive_;
  kv::platform::InMemoryCredentialStore memory_;
  kv::platform::CredentialStore store_ = memory_.store();
  vault::SealServices services_{store_, {}, {}};
  cat::Root root_;
  fs::path picture_ = elsewhere_ / "a.jpg";
  cat::Archive welcome_;
};

// The caller read the Archive before it moved: the seal reads it again and follows it.
TEST_F(SealDuringMove, AStaleArchiveRecordIsReadAgain) {
  const cat::Archive stale = welcome_;
  repoint_welcome();
  auto collection = cat::load_index(root_)->collections.at(0);
  auto asset = vault::seal_media(services_, root_, picture_, collection.id, collection.name, stale, {}, std::nullopt);
  ASSERT_TRUE(asset) << asset.error();
  EXPECT_EQ(recorded_where_written(*asset), "");
}

TEST_F(SealDuringMove, WaitsForTheMoveAndWritesIntoTheNewPlace) {
  auto move_lock = cat::take_package_move_lock_exclusive(root_);
  ASSERT_TRUE(move_lock) << move_lock.error();
  auto sealing = std::async(std::launch::async, [&] {
    return vault::seal_into_archive(services_, root_, picture_, welcome_.id, {}, std::nullopt);
  });
  ASSERT_EQ(sealing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(root_ / "assets")) << "a package folder was made while the move held the lock";

  repoint_welcome();
  { auto released = std::move(*move_lock); }
  auto asset = sealing.get();
  ASSERT_TRUE(asset) << asset.error();
  EXPECT_EQ(recorded_where_written(*asset), "");
}

}  // namespace
