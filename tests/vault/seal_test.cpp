// Sealing below the command layer: where a package goes and which Archive records it, the
// originals-folder test, and the welcome pictures built into the program.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/drives.h"
#include "catalogue/store.h"
#include "media/card.h"
#include "media/picture_decode.h"
#include "support/catalogue_fixtures.h"
#include "support/app_folders.h"
#include "support/temp_dir.h"
#include "vault/seal.h"
#include "vault/welcome_samples.h"

namespace {

namespace fs = std::filesystem;
namespace cat = kv::catalogue;
namespace vault = kv::vault;
using kvtest::write_file;

// Seals one small JPEG through the vault calls and compares the returned asset with index.json and
// the folders on disk. The fixture loads a new catalogue and keeps copies of its first collection
// and Archive; tests then edit the stored record, seal, and load the index again, so those copies
// show the state before the edit. The picture lies in a temporary folder apart from the catalogue
// root, which lets the same folder also serve as another drive or as an originals folder. The last
// test needs no catalogue: it decodes the two built-in pictures and counts the pixels that differ.
std::string small_jpeg() {
  kv::media::RgbImage picture;
  picture.width = 24;
  picture.height = 16;
  picture.pixels.assign(std::size_t{24} * 16 * 3, 0x80);
  auto encoded = kv::media::encode_card_jpeg(picture);
  return std::string(encoded->begin(), encoded->end());
}

class Sealing : public ::testing::Test {
 protected:
  // HOME is set before the catalogue is first loaded, so code that looks up the home folder during
  // a test finds the temporary one. Loading the index also supplies the first collection and
  // Archive, which the tests rely on being at position 0.
  void SetUp() override {
    ::setenv("HOME", folders_.appdata.path().c_str(), 1);
    root_ = cat::Root{folders_.appdata / "root", folders_.appdata.path(), folders_.appdata.path()};
    auto index = cat::load_index(root_);
    ASSERT_TRUE(index) << index.error();
    general_ = index->collections.at(0);
    welcome_ = index->archives.at(0);
    write_file(picture_, small_jpeg());
  }

  template <typename Change>
  void change_catalogue(Change change) { kvtest::change_catalogue(root_, change); }

  // Reads index.json afresh on each call and returns a copy, so a test sees what was written and
  // not what it loaded earlier.
  cat::ArchiveIndex index() { return *cat::load_index(root_); }

  // Returns a copy from the current index, including changes made since SetUp. An unknown name
  // marks the test as failed but does not stop it; the caller goes on with an empty Archive.
  cat::Archive archive_named(const std::string& name) {
    for (const auto& archive : index().archives) {
      if (archive.name == name) return archive;
    }
    ADD_FAILURE() << "no Archive " << name;
    return {};
  }

  // Passes no Archive, which leaves the choice of Archive to the seal. Tests that name one call
  // seal_media themselves.
  tl::expected<cat::Asset, std::string> seal_into_collection(const std::string& id, const std::string& name) {
    return vault::seal_media(services_, root_, picture_, id, name, std::nullopt, {}, std::nullopt);
  }

  kvtest::AppFolders folders_;
  kvtest::TempDir elsewhere_;
  // The order of these three fields matters: members are initialised as declared, so the store is
  // taken from memory_ and services_ is then built from the store.
  kv::platform::InMemoryCredentialStore memory_;
  kv::platform::CredentialStore store_ = memory_.store();
  vault::SealServices services_{store_, {}, {}};
  cat::Root root_;
  fs::path picture_ = elsewhere_ / "photos" / "a.jpg";
  cat::Collection general_;
  cat::Archive welcome_;
};

TEST_F(Sealing, AnUnknownCollectionIsCreatedWithTheIdentifierItWasGiven) {
  const std::string id = "page-made_collection-1";
  auto asset = seal_into_collection(id, "Holiday");
  ASSERT_TRUE(asset) << asset.error();

  const cat::ArchiveIndex after = index();
  // The new collection is expected at the end of its list, while the new asset is expected at the
  // front of assets.
  const auto& created = after.collections.back();
  EXPECT_EQ(created.id, id);
  EXPECT_EQ(created.name, "Holiday");
  const cat::Archive archive = archive_named("Holiday");
  EXPECT_EQ(archive.collection_id, id);
  EXPECT_EQ(asset->archive_id, archive.id);
  EXPECT_EQ(asset->collection_id, id);
  EXPECT_EQ(after.assets.at(0), *asset);
  EXPECT_TRUE(fs::exists(root_ / "assets" / asset->id / "package.kvw"));
}

TEST_F(Sealing, WithoutAnArchiveThePackageGoesWhereTheRecordsArchiveKeepsItsPackages) {
  // The collection's first Archive keeps its packages on another drive.
  change_catalogue([&](cat::ArchiveIndex& catalogue) {
    catalogue.archives[0].storage_path = elsewhere_.path().string();
  });

  auto asset = seal_into_collection(general_.id, general_.name);
  ASSERT_TRUE(asset) << asset.error();
  EXPECT_EQ(asset->archive_id, welcome_.id);
  // An Archive with a storage path keeps packages under its own named folder on that drive, then
  // assets and the asset id; without one they lie directly under the root's assets folder.
  const fs::path expected = elsewhere_ / cat::ARCHIVE_FOLDER_NAME / "assets" / asset->id;
  EXPECT_TRUE(fs::exists(expected / "package.kvw"));
  EXPECT_FALSE(fs::exists(root_ / "assets" / asset->id));
  auto found = cat::locate_package(root_, asset->id);
  ASSERT_TRUE(found);
  EXPECT_TRUE(cat::same_path(found->full(), expected));
}

TEST_F(Sealing, AnArchiveMovedBeforeTheSealIsReadAgainAndHoldsThePackage) {
  const cat::Archive stale = welcome_;  // the record as the caller loaded it, packages in the root
  change_catalogue([&](cat::ArchiveIndex& catalogue) {
    catalogue.archives[0].storage_path = elsewhere_.path().string();
  });

  auto asset = vault::seal_media(services_, root_, picture_, general_.id, general_.name, stale, {}, std::nullopt);
  ASSERT_TRUE(asset) << asset.error();
  auto package = cat::locate_package(root_, asset->id);
  ASSERT_TRUE(package) << package.error();
  // The stale record still points to the root, so a package found under elsewhere_ shows that the
  // stored record decided the place.
  EXPECT_TRUE(package->full().string().starts_with(elsewhere_.path().string())) << package->full();
  EXPECT_TRUE(fs::exists(package->full() / "original.kvxproof"));
  EXPECT_FALSE(fs::exists(root_.folder / "assets" / asset->id));
}

TEST_F(Sealing, OnlyAFileInTheArchivesOriginalsFolderKeepsItsSource) {
  change_catalogue([&](cat::ArchiveIndex& catalogue) {
    catalogue.archives[0].originals_folder = (elsewhere_ / "photos").string();
  });
  // Fetched after the edit, so the record handed to the seal already holds the originals folder;
  // welcome_ would lack it.
  const cat::Archive archive = archive_named("Welcome");

  auto kept = vault::seal_media(services_, root_, picture_, general_.id, general_.name, archive, {}, std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->source_path, picture_.string());
  EXPECT_EQ(kept->source_volume, std::nullopt);  // not on a removable volume

  // Same picture and same Archive, but the caller named only the collection. The source path stays
  // unset even though the file lies in that Archive's originals folder.
  auto by_collection = seal_into_collection(general_.id, general_.name);
  ASSERT_TRUE(by_collection) << by_collection.error();
  EXPECT_EQ(by_collection->archive_id, archive.id);
  EXPECT_EQ(by_collection->source_path, std::nullopt);
  EXPECT_EQ(by_collection->source_volume, std::nullopt);
}

TEST_F(Sealing, IsInsideFolderComparesWholeCanonicalComponents) {
  const fs::path media = elsewhere_ / "Media";
  write_file(media / "a.jpg", "x");
  write_file(elsewhere_ / "Media2" / "a.jpg", "x");
  fs::create_symlink(media, elsewhere_ / "link-to-media");
  struct Case {
    std::optional<std::string> folder;
    fs::path path;
    bool inside;
  };
  // The folder counts as inside itself, and links are resolved on either side. Med is a plain text
  // prefix of Media/a.jpg yet not a parent of it, so the answer is false. Paths that do not exist,
  // such as gone/a.jpg or Media/missing.jpg, are false even where the text alone would match.
  const Case cases[] = {
      {media.string(), media / "a.jpg", true},
      {media.string(), media, true},
      {media.string() + "/", media / "." / "a.jpg", true},
      {(elsewhere_ / "link-to-media").string(), media / "a.jpg", true},
      {media.string(), elsewhere_ / "link-to-media" / "a.jpg", true},
      {(elsewhere_ / "Med").string(), media / "a.jpg", false},
      {media.string(), elsewhere_ / "Media2" / "a.jpg", false},
      {(elsewhere_ / "gone").string(), elsewhere_ / "gone" / "a.jpg", false},
      {media.string(), media / "missing.jpg", false},
      {std::nullopt, media / "a.jpg", false},
      {std::string(), media / "a.jpg", false},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(vault::is_inside_folder(item.folder, item.path), item.inside)
        << item.folder.value_or("(none)") << " " << item.path;
  }
}

TEST(WelcomePictures, AreTwoDifferentPicturesOfTheSameSize) {
  auto original = kv::media::decode_picture(vault::welcome_original_jpeg(), kv::media::PictureFormat::jpeg);
  auto altered = kv::media::decode_picture(vault::welcome_altered_jpeg(), kv::media::PictureFormat::jpeg);
  ASSERT_TRUE(original && altered);
  EXPECT_EQ(original->width, 2400u);
  EXPECT_EQ(original->height, 1600u);
  EXPECT_EQ(altered->width, 2400u);
  EXPECT_EQ(altered->height, 1600u);
  // Visibly changed: a good share of pixels differ clearly, not just by re-encoding noise.
  std::size_t changed = 0;
  // Steps through three channel values per pixel and adds up their differences. A change of 20 in
  // each channel gives 60 and is not counted; 21 in each gives 63 and is. The same index is used
  // for both pictures, which relies on their equal size.
  for (std::size_t i = 0; i + 2 < original->pixels.size(); i += 3) {
    int distance = 0;
    for (int c = 0; c < 3; ++c) distance += std::abs(original->pixels[i + c] - altered->pixels[i + c]);
    if (distance > 60) ++changed;
  }
  // One percent of the 3,840,000 pixels: more than 38,400 must differ.
  EXPECT_GT(changed, std::size_t{2400} * 1600 / 100);
}

}  // namespace
