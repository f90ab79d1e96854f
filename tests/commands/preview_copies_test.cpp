// The plain copies of sealed originals in the preview cache, through the command frame as the pages
// use it: a listing (which a page runs on mount, for posters, when polling and on focus) never takes
// away a copy that is being made or that the player serves, and a deleted asset's copy does not
// outlive it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/store.h"
#include "commands/frame.h"
#include "support/media_bytes.h"
#include "vault/player_get.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using kv::catalogue::Asset;
using kv::commands::Json;

constexpr const char* kPartialContent = "HTTP/1.1 206 Partial Content";

class PreviewCopies : public ::testing::Test {
 protected:
  PreviewCopies() {
    app_.credential_store = catalogue_.store();
    app_.settings.playback_port = 0;  // a free port: other tests may run a player at the same time
  }

  std::string call(std::string_view name, const Json& args = Json::object()) {
    auto reply = frame_.call(name, args);
    return reply ? reply->text : "error: " + reply.error();
  }

  // Seals `media` as a video named `name` that is nowhere on disk but in its package.
  Asset add(const std::string& name, const std::string& media) {
    Asset asset = catalogue_.seal(media, kvtest::asset_named(name));
    edit_catalogue([&](kv::catalogue::ArchiveIndex& index) {
      for (Asset& stored : index.assets) {
        if (stored.id != asset.id) continue;
        stored.media_kind = "video";
        stored.local_path.reset();
        stored.source_path.reset();
        asset = stored;
      }
    });
    return asset;
  }

  void edit_catalogue(const std::function<void(kv::catalogue::ArchiveIndex&)>& change) { catalogue_.edit(change); }

  // The player address of the asset's preview, or the error answer.
  std::string preview(const Asset& asset) {
    const std::string answer = call("open_original_preview", Json{{"assetId", asset.id}});
    const Json url = Json::parse(answer, nullptr, false);
    return url.is_string() ? url.get<std::string>() : answer;
  }

  fs::path preview_folder(const Asset& asset) const { return catalogue_.root().folder / "preview" / asset.id; }

  kvtest::SealedCatalogue catalogue_;
  kv::commands::App app_;
  kv::commands::CommandFrame frame_{app_, kv::commands::build_command_table()};
};

TEST_F(PreviewCopies, AListingNeverTakesACopyThatIsBeingMadeOrPlayed) {
  constexpr int kRounds = 40;
  std::vector<std::string> media;
  std::vector<Asset> assets;
  for (int i = 0; i <= kRounds; ++i) {
    media.push_back(kvtest::media_bytes(1 << 20, static_cast<unsigned>(i + 1)));
    assets.push_back(add("clip-" + std::to_string(i) + ".mp4", media.back()));
  }
  std::vector<std::string> urls{preview(assets[0])};  // already playing when the listings begin

  std::vector<std::string> failures;
  for (int round = 1; round <= kRounds; ++round) {
    std::string listed;
    std::thread listing([&] { listed = call("list_local_archive"); });
    const std::string url = preview(assets[round]);  // each round's copy is made while the listing runs
    listing.join();
    EXPECT_EQ(listed.rfind("error: ", 0), std::string::npos) << listed;
    if (url.rfind("http://", 0) != 0) failures.push_back("round " + std::to_string(round) + ": " + url);
    urls.push_back(url);
  }
  EXPECT_EQ(failures, std::vector<std::string>{});

  // Every address handed out still seeks after all those listings, the first one included.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (urls[i].rfind("http://", 0) != 0) continue;
    const kvtest::PlayerAnswer seek = kvtest::player_get(urls[i], "Range: bytes=1000-1999\r\n");
    EXPECT_EQ(seek.status_line, kPartialContent) << assets[i].filename;
    EXPECT_TRUE(seek.body == media[i].substr(1000, 1000)) << assets[i].filename;
  }
}

// Through the program the copy goes at once, even while it plays; behind the program's back (a
// delete killed after its catalogue write, another version's) the next listing takes it, whatever the
// catalogue still knows. The copy of an asset that stays is left alone while it plays.
TEST_F(PreviewCopies, ADeletedAssetsCopyDoesNotOutliveIt) {
  const std::string kept_media = kvtest::media_bytes(50000, 90);
  const Asset kept = add("kept.mp4", kept_media);
  const std::string kept_url = preview(kept);

  struct Case {
    const char* how;
    std::function<void(const Asset&)> make_copy;
    std::function<void(const Asset&)> remove;
  };
  const Case cases[] = {
      {"deleted through the program while it plays",
       [&](const Asset& asset) { EXPECT_EQ(preview(asset).rfind("http://", 0), 0u); },
       [&](const Asset& asset) { EXPECT_EQ(call("delete_archive_asset", Json{{"assetId", asset.id}}), "null"); }},
      {"record gone behind the program's back after a poster run",
       [&](const Asset&) { EXPECT_EQ(call("refresh_video_posters").rfind("error: ", 0), std::string::npos); },
       [&](const Asset& asset) {
         edit_catalogue([&](kv::catalogue::ArchiveIndex& index) {
           std::erase_if(index.assets, [&](const Asset& stored) { return stored.id == asset.id; });
         });
       }},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Asset gone = add(std::string("gone-") + std::to_string(seed) + ".mp4", kvtest::media_bytes(40000, seed));
    ++seed;
    c.make_copy(gone);
    ASSERT_TRUE(fs::exists(preview_folder(gone) / gone.filename));
    c.remove(gone);
    EXPECT_EQ(call("list_local_archive").rfind("error: ", 0), std::string::npos);
    EXPECT_FALSE(fs::exists(preview_folder(gone)));
  }
  EXPECT_EQ(kvtest::player_get(kept_url, "Range: bytes=0-99\r\n").status_line, kPartialContent);
  EXPECT_TRUE(kvtest::read_file(preview_folder(kept) / kept.filename) == kept_media) << "the kept asset's copy";
}

// Once an asset lives in another Archive its copy goes with the move, unless the player serves it.
TEST_F(PreviewCopies, AMovedAssetsCopyGoesUnlessItPlays) {
  const std::string playing_media = kvtest::media_bytes(40000, 5);
  const Asset idle = add("idle.mp4", kvtest::media_bytes(40000, 4));
  const Asset playing = add("playing.mp4", playing_media);
  EXPECT_EQ(call("refresh_video_posters").rfind("error: ", 0), std::string::npos);  // makes both copies, holds none
  const std::string url = preview(playing);
  ASSERT_TRUE(fs::exists(preview_folder(idle) / idle.filename));

  const Json made = Json::parse(call("create_archive", Json{{"name", "Elsewhere"}, {"collectionId", idle.collection_id}}),
                                nullptr, false);
  ASSERT_TRUE(made.is_object() && made.contains("id")) << made.dump();
  const std::string moved = call("move_assets_to_archive", Json{{"assetIds", {idle.id, playing.id}}, {"archiveId", made["id"]}});
  ASSERT_EQ(moved.rfind("error: ", 0), std::string::npos) << moved;

  EXPECT_FALSE(fs::exists(preview_folder(idle)));
  const kvtest::PlayerAnswer seek = kvtest::player_get(url, "Range: bytes=10-19\r\n");
  EXPECT_EQ(seek.status_line, kPartialContent);
  EXPECT_TRUE(seek.body == playing_media.substr(10, 10));
}

}  // namespace
