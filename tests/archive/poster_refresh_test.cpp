/*
 * Runs the poster refresh over a temporary sealed catalogue with a decoder supplied by the test.
 * The refresh picks the videos and PDFs that are due, asks the decoder for a picture of each,
 * writes the thumbnail and markers into the package folder and records the data URL in index.json.
 * The decoder notes each path it is asked for, runs on_decode_, through which a test changes the
 * catalogue or the folders in the middle of a job, and then returns what answer_ gives. Tests set
 * these two before calling refresh() and read the folders and the catalogue back afterwards.
 */
#include "archive/poster_refresh.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <set>

#include "catalogue/store.h"
#include "media/thumbnail.h"
#include "support/media_bytes.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using kv::catalogue::Asset;

// A poster picture as the decoders give one: a 640 by 360 PNG in one colour.
kv::media::JpegBytes poster_picture() {
  // Three bytes for each pixel, 691200 in all, each 0x80, which gives a plain grey.
  kv::media::RgbImage picture{640, 360, std::vector<std::uint8_t>(640 * 360 * 3, 0x80)};
  auto jpeg = kv::media::encode_card_jpeg(std::move(picture));
  return jpeg ? *jpeg : kv::media::JpegBytes();
}

class PosterRefresh : public ::testing::Test {
 protected:
  // Seals `name` and gives its record the kind (and anything else) `change` sets.
  Asset add(const std::string& name, const std::string& kind, const std::function<void(Asset&)>& change = nullptr) {
    // The length of the name goes into the media bytes, so names of equal length get the same
    // content: clip.mp4 and lost.mp4 both use 8.
    Asset asset = catalogue_.seal(kvtest::media_bytes(3000, static_cast<unsigned>(name.size())), kvtest::asset_named(name));
    edit_catalogue([&](kv::catalogue::ArchiveIndex& index) {
      for (Asset& stored : index.assets) {
        if (stored.id != asset.id) continue;
        stored.media_kind = kind;
        // Runs after the kind is set, so it can override that too. The record is copied out
        // afterwards, and the returned asset therefore has both changes.
        if (change) change(stored);
        asset = stored;
      }
    });
    return asset;
  }

  void edit_catalogue(const std::function<void(kv::catalogue::ArchiveIndex&)>& change) { catalogue_.edit(change); }

  Asset stored(const std::string& id) {
    auto index = kv::catalogue::load_index(catalogue_.root());
    for (const Asset& asset : index->assets) {
      // An unknown id marks the test as failed and gives an empty asset, so the caller's next
      // checks still run.
      if (asset.id == id) return asset;
    }
    ADD_FAILURE() << "no asset " << id;
    return {};
  }

  fs::path folder(const Asset& asset) { return catalogue_.package_folder(asset); }

  // The markers present in the asset's folder.
  std::set<std::string> markers(const Asset& asset) {
    std::set<std::string> found;
    for (const char* name : {kv::catalogue::kPosterOkFile, kv::catalogue::kPosterFrameFile, kv::catalogue::kPosterTriedFile}) {
      if (fs::exists(folder(asset) / name)) found.insert(name);
    }
    return found;
  }

  tl::expected<std::uint32_t, std::string> refresh() {
    // The decoder reads answer_ and on_decode_ through `this` when it is called, so a test may
    // change them between two refreshes.
    const kv::archive::PosterRefreshServices services{store_, kv::media::PosterSource{[this](const fs::path& path) {
      // Held while both hooks run, so decoder calls from several threads take turns and the hooks
      // need no lock of their own. A hook must not call the decoder, as this mutex cannot be
      // locked twice by one thread.
      std::lock_guard lock(mutex_);
      asked_.push_back(path);
      // Before the answer, so that what the hook changes is in place when the refresh receives its
      // picture.
      if (on_decode_) on_decode_(path);
      return answer_(path);
    }}};
    return kv::archive::refresh_video_posters_task(services, catalogue_.root());
  }

  kvtest::SealedCatalogue catalogue_;
  // Built from catalogue_, so it must stay declared after it.
  kv::platform::CredentialStore store_ = catalogue_.store();
  std::mutex mutex_;
  std::vector<fs::path> asked_;
  std::function<std::optional<kv::media::JpegBytes>(const fs::path&)> answer_ = [](const fs::path&) {
    return std::optional(poster_picture());
  };
  std::function<void(const fs::path&)> on_decode_;
};

TEST_F(PosterRefresh, EachDueAssetGetsItsMarkersAndDataUrlOnce) {
  const Asset video = add("clip.mp4", "video", [](Asset& a) { a.thumbnail_data_url = "data:image/jpeg;base64,old"; });
  const Asset pdf = add("scan.pdf", "pdf", [](Asset& a) { a.thumbnail_data_url = "data:image/jpeg;base64,old"; });
  const Asset photo = add("photo.jpg", "image");
  const Asset song = add("song.mp3", "audio");
  const Asset done = add("old.mov", "video", [](Asset& a) { a.thumbnail_data_url = "data:image/jpeg;base64,kept"; });
  // This marker alone makes the video count as handled, so its data URL must stay as it is.
  kvtest::write_file(folder(done) / kv::catalogue::kPosterFrameFile, "1");
  kvtest::write_file(folder(pdf) / kv::catalogue::kThumbnailFile, "the placeholder card");
  // The PDF gets no picture, which takes it down the failure path while the video succeeds.
  answer_ = [&](const fs::path& path) -> std::optional<kv::media::JpegBytes> {
    if (path.filename() == "scan.pdf") return std::nullopt;
    return poster_picture();
  };

  auto count = refresh();
  ASSERT_TRUE(count) << count.error();
  // The video and the PDF: an attempt that gave no picture is counted too.
  EXPECT_EQ(*count, 2u);

  // The same picture fitted in the same way, so the thumbnail can be compared byte for byte.
  const auto fitted = kv::media::fit_shell_image(poster_picture(), "video");
  ASSERT_TRUE(fitted);
  const std::string thumbnail = kvtest::read_file(folder(video) / kv::catalogue::kThumbnailFile);
  EXPECT_EQ(thumbnail, std::string(fitted->begin(), fitted->end()));
  EXPECT_EQ(markers(video), (std::set<std::string>{"poster.frame", "poster.ok"}));
  EXPECT_EQ(stored(video.id).thumbnail_data_url, kv::media::jpeg_data_url(*fitted));
  EXPECT_EQ(kvtest::read_file(folder(video) / "poster.ok"), "1");

  // poster.frame marks an asset as handled, whatever the outcome; poster.ok or poster.tried tells
  // how it ended. Without a picture the old data URL is cleared, but the thumbnail file stays.
  EXPECT_EQ(markers(pdf), (std::set<std::string>{"poster.frame", "poster.tried"}));
  EXPECT_EQ(stored(pdf.id).thumbnail_data_url, std::nullopt);
  EXPECT_EQ(kvtest::read_file(folder(pdf) / kv::catalogue::kThumbnailFile), "the placeholder card");

  for (const Asset& never : {photo, song}) EXPECT_TRUE(markers(never).empty()) << never.filename;
  EXPECT_EQ(stored(done.id).thumbnail_data_url, "data:image/jpeg;base64,kept");
  ASSERT_EQ(asked_.size(), 2u);  // the image, the sound and the asset tried before were never decoded

  // The markers from the first run keep both assets out of the second one, the failed PDF
  // included.
  asked_.clear();
  count = refresh();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0u);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(PosterRefresh, ThePosterComesFromTheAssetsOwnFileElseFromAVerifiedCopy) {
  kvtest::TempDir outside;
  kvtest::write_file(outside / "moved.mp4", "the source");
  // local_path names a file that does not exist, so the refresh goes on to source_path.
  const Asset from_source = add("moved.mp4", "video", [&](Asset& a) {
    a.local_path = (outside / "gone.mp4").string();
    a.source_path = (outside / "moved.mp4").string();
  });
  // lost.mp4 is not written in the outside folder, so the picture has to come from the sealed
  // original, opened into the preview folder.
  const Asset from_copy = add("lost.mp4", "video", [&](Asset& a) { a.local_path = (outside / "lost.mp4").string(); });

  auto count = refresh();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);
  ASSERT_EQ(asked_.size(), 2u);
  // The catalogue lists the newest first.
  EXPECT_EQ(asked_[0], catalogue_.root().folder / "preview" / from_copy.id / "lost.mp4");
  // 8 is the length of "lost.mp4", the number add() used for its media.
  EXPECT_EQ(kvtest::read_file(asked_[0]), kvtest::media_bytes(3000, 8));
  EXPECT_EQ(asked_[1], outside / "moved.mp4");
  (void)from_source;
}

// However many assets are due, a refresh reads index.json once to choose them and once to record
// their posters: the package folder of each comes from the catalogue it loaded.
TEST_F(PosterRefresh, ARefreshReadsTheCatalogueOnceHoweverManyPostersItMakes) {
  std::vector<Asset> due;
  for (const char* name : {"a.pdf", "bb.pdf", "ccc.pdf", "dddd.pdf", "eeeee.pdf"}) due.push_back(add(name, "pdf"));

  // Taken after the assets are added, so that the reads made by add() are not counted.
  const auto reads = kv::catalogue::index_file_reads();
  auto count = refresh();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, due.size());
  ASSERT_EQ(asked_.size(), due.size());
  // A copy lies at preview, asset id, file name, so two steps up is the preview folder. This shows
  // that each of the five was opened from its package.
  for (const fs::path& copy : asked_) EXPECT_EQ(copy.parent_path().parent_path(), catalogue_.root().folder / "preview");
  EXPECT_LE(kv::catalogue::index_file_reads() - reads, 2u);
}

TEST_F(PosterRefresh, AnAssetOutOfReachIsLeftForLater) {
  // On a drive that is not connected: no job, no marker, no decoding.
  const Asset offline = add("away.mp4", "video");
  // Changes only where the catalogue looks for the package. The sealed files stay in the root, so
  // clearing the path brings them within reach again.
  edit_catalogue([](kv::catalogue::ArchiveIndex& index) {
    index.archives.front().storage_path = "/media/kvtest-nobody/USB-22/vault";
  });
  auto count = refresh();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0u);
  EXPECT_TRUE(asked_.empty());
  // Must come before the markers are read, because folder() finds the package through the
  // catalogue.
  edit_catalogue([](kv::catalogue::ArchiveIndex& index) { index.archives.front().storage_path.reset(); });
  EXPECT_TRUE(markers(offline).empty());

  // Its package folder moved away while the poster was made: nothing is written where it was, and the
  // folder does not come back.
  on_decode_ = [&](const fs::path&) { fs::rename(folder(offline), catalogue_.temp_folder() / "moved-package"); };
  count = refresh();
  ASSERT_TRUE(count) << count.error();
  // The decoder did give a picture, but a poster that could not be stored is not counted.
  EXPECT_EQ(*count, 0u);
  // The record is unchanged, so folder() still names the old place, and a refresh that created
  // missing folders would be caught here.
  EXPECT_FALSE(fs::exists(folder(offline)));
  EXPECT_TRUE(fs::exists(catalogue_.temp_folder() / "moved-package" / kv::catalogue::kOriginalPackageFile));
  EXPECT_FALSE(fs::exists(catalogue_.temp_folder() / "moved-package" / kv::catalogue::kPosterFrameFile));
}

TEST_F(PosterRefresh, AnAssetDeletedMeanwhileIsNotBroughtBack) {
  const Asset kept = add("kept.mp4", "video");
  const Asset deleted = add("deleted.mp4", "video");
  // The decoder is asked for kept.mp4 as well, so the hook acts on the other file alone.
  on_decode_ = [&](const fs::path& path) {
    if (path.filename() != "deleted.mp4") return;
    // Falls between the refresh choosing its assets and recording their posters, so the record is
    // gone by the time the results are saved.
    edit_catalogue([&](kv::catalogue::ArchiveIndex& index) {
      std::erase_if(index.assets, [&](const Asset& a) { return a.id == deleted.id; });
    });
  };
  auto count = refresh();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  auto index = kv::catalogue::load_index(catalogue_.root());
  // Saving the list loaded at the start would bring the deleted record back and make this 2.
  ASSERT_EQ(index->assets.size(), 1u);
  EXPECT_EQ(index->assets.front().id, kept.id);
  EXPECT_TRUE(index->assets.front().thumbnail_data_url.has_value());
}

TEST_F(PosterRefresh, NothingDueLeavesTheCatalogueFileAlone) {
  // An image is never due, so the catalogue has a record but the refresh has nothing to do.
  add("photo.jpg", "image");
  const fs::path index_file = catalogue_.root().folder / kv::catalogue::kIndexFileName;
  struct stat before {}, after {};
  ASSERT_EQ(::stat(index_file.c_str(), &before), 0);
  const std::string bytes = kvtest::read_file(index_file);
  auto count = refresh();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0u);
  ASSERT_EQ(::stat(index_file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a rewrite replaces the file
  EXPECT_EQ(kvtest::read_file(index_file), bytes);
}

}  // namespace
