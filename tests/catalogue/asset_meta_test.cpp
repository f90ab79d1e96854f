// Deleting an asset: the record goes first, the files only once index.json is written.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/asset_meta.h"
#include "catalogue/drives.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/tags.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using kvtest::asset_record;
using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

constexpr const char* kAssetId = "0b7d5c0e-1f4a-4c39-9a57-3c2d8e1f6a01";
constexpr const char* kOtherId = "5e2f8a91-7c3b-4d10-8e6f-2a9b4c7d1e02";

// Lowers the largest file this process may write, so every write of a catalogue file fails with
// EFBIG while removing folders still works; restores the limit when it goes out of scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

class AssetDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveIndex index = default_catalogue();
    index.assets.push_back(asset_record(index.archives[0], kAssetId));
    index.assets.push_back(asset_record(index.archives[0], kOtherId));
    ASSERT_TRUE(write_index(root(), index));
    write_file(package_folder(kAssetId) / "package.kvw", "sealed");
    write_file(root() / kTagsFileName, std::string("{\"") + kAssetId + "\":[\"x\"],\"" + kOtherId + "\":[\"y\"]}");
  }

  const Root& root() const { return root_; }
  fs::path package_folder(const char* id) const { return default_package_dir(root_, id).full(); }

  TempDir folder_;
  Root root_ = kvtest::root_at(folder_.path());
};

TEST_F(AssetDeletion, FailedCatalogueWriteTouchesNoFile) {
  const std::string index_before = read_file(root() / kIndexFileName);
  const std::string tags_before = read_file(root() / kTagsFileName);
  tl::expected<void, std::string> deleted;
  {
    FileSizeLimit limit(16);  // nothing else may write to a file while it holds
    deleted = delete_archive_asset(root(), kAssetId);
  }
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "File too large (os error 27)");
  EXPECT_TRUE(fs::exists(package_folder(kAssetId) / "package.kvw"));
  EXPECT_EQ(read_file(root() / kIndexFileName), index_before);
  EXPECT_EQ(read_file(root() / kTagsFileName), tags_before);

  ASSERT_TRUE(delete_archive_asset(root(), kAssetId));
  EXPECT_FALSE(fs::exists(package_folder(kAssetId)));
  EXPECT_EQ(read_file(root() / kTagsFileName), std::string("{\"") + kOtherId + "\":[\"y\"]}");
  auto index = load_index(root());
  ASSERT_TRUE(index);
  ASSERT_EQ(index->assets.size(), 1u);
  EXPECT_EQ(index->assets[0].id, kOtherId);
}

TEST_F(AssetDeletion, PackageFolderOnAStorageDriveGoesTooUnlessTheDriveIsAway) {
  TempDir drive;
  auto index = load_index(root());
  ASSERT_TRUE(index);
  index->archives[0].storage_path = drive.path().string();
  ASSERT_TRUE(write_index(root(), *index));
  const fs::path on_drive = drive.path() / ARCHIVE_FOLDER_NAME / kAssetsFolderName / kAssetId;
  write_file(on_drive / "package.kvw", "sealed");

  ASSERT_TRUE(delete_archive_asset(root(), kAssetId));
  EXPECT_FALSE(fs::exists(on_drive));
  EXPECT_FALSE(fs::exists(package_folder(kAssetId)));

  // With the drive gone the record and the tags still go; nothing else is touched.
  index = load_index(root());
  ASSERT_TRUE(index);
  index->archives[0].storage_path = (drive.path() / "unplugged").string();
  ASSERT_TRUE(write_index(root(), *index));
  ASSERT_TRUE(delete_archive_asset(root(), kOtherId));
  EXPECT_EQ(read_file(root() / kTagsFileName), "{}");
  index = load_index(root());
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->assets.empty());
}

}  // namespace
}  // namespace kv::catalogue
