// The four move commands through the command frame, as the pages call them: arguments, answers,
// events and the folder dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "archive/move_fixture.h"
#include "catalogue/locations.h"
#include "catalogue/record_json.h"
#include "commands/frame_fixture.h"
#include "platform/events.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kv::catalogue::Archive;
using kv::catalogue::Asset;

namespace {

// Joins the command frame to a catalogue of real sealed packages: a test runs commands through
// call(), then compares the text answer with what catalogue_.index() reads back and with the
// events kept in recorder_.
class MoveCommands : public kvtest::FrameTest {
 protected:
  MoveCommands() {
    app_.credential_store = catalogue_.store();
    app_.events = recorder_.events();
  }

  kvtest::MoveCatalogue catalogue_;
  kv::platform::RecordingEvents recorder_;
  kvtest::TempDir drive_;
};

TEST_F(MoveCommands, ArchiveMovesAnswerTheMovedRecord) {
  const Archive welcome = catalogue_.welcome();
  const Asset asset = catalogue_.seal_into(welcome, "a.jpg", "bytes");
  fs::create_directories(drive_ / "chosen");
  // An empty optional is a dismissed dialog. Answers are used up in order, so the first call below
  // gets this one and the second gets the chosen folder.
  script_.open_answers.push_back(std::optional<std::vector<fs::path>>());
  script_.open_answers.push_back(std::vector<fs::path>{drive_ / "chosen"});

  // Dismissing the dialog is not an error: the command answers JSON null.
  EXPECT_EQ(call("choose_archive_folder_for", {{"archiveId", welcome.id}}), "null");
  const std::string moved = call("choose_archive_folder_for", {{"archiveId", welcome.id}});
  const Archive there = catalogue_.index().archives.front();
  EXPECT_EQ(moved, kv::catalogue::serialize_archive(there));
  // The record keeps the resolved path, so the expectation must be canonical too, or it would
  // differ wherever the temporary directory is reached through a symbolic link.
  EXPECT_EQ(there.storage_path, fs::canonical(drive_ / "chosen").string());
  EXPECT_EQ(script_.opened.at(1).title, "Choose a folder for this Archive");
  // The payload is compared as text, so the order of its keys counts as well as their values. The
  // closing event names no file, and its counts are 1 of 1 because one package was sealed.
  EXPECT_EQ(recorder_.payloads_of("archive-move-progress").back().dump(),
            R"({"archiveId":")" + welcome.id + R"(","name":"Welcome","filename":"","step":"done","done":1,"total":1})");

  // A null locationId is a valid value that takes the Archive off its chosen folder; an unknown id
  // and a number are refused below with different errors.
  const std::string back = call("set_archive_storage", {{"archiveId", welcome.id}, {"locationId", nullptr}});
  EXPECT_EQ(back, kv::catalogue::serialize_archive(catalogue_.index().archives.front()));
  EXPECT_EQ(catalogue_.package_whole(asset.id), "");
  EXPECT_EQ(call("set_archive_storage", {{"archiveId", welcome.id}, {"locationId", "nowhere"}}),
            "error: That storage location is not on this computer.");
  EXPECT_EQ(call("set_archive_storage", {{"archiveId", welcome.id}, {"locationId", 5}}),
            "error: invalid args `locationId` for command `set_archive_storage`: invalid type: integer `5`, expected a string");
}

TEST_F(MoveCommands, AssetMovesAnswerTheMovedRecordsInRequestOrder) {
  const Archive welcome = catalogue_.welcome();
  const Asset a = catalogue_.seal_into(welcome, "a.jpg", "first");
  const Asset b = catalogue_.seal_into(welcome, "b.jpg", "second");
  const Archive second = catalogue_.add_archive("Second");

  // The ids are given in the reverse of the sealing order, so an answer in catalogue order would
  // not pass.
  const std::string moved = call("move_assets_to_archive", {{"assetIds", {b.id, a.id}}, {"archiveId", second.id}});
  const auto index = catalogue_.index();
  std::vector<Asset> expected;
  // The request drives the outer loop, so `expected` is b then a however the index orders its
  // assets.
  for (const std::string& id : {b.id, a.id}) {
    for (const Asset& asset : index.assets) {
      if (asset.id == id) expected.push_back(asset);
    }
  }
  EXPECT_EQ(moved, kv::catalogue::serialize_assets(expected));
  // The first event is already "done" and belongs to b, the first id requested. Its 6 of 6 is the
  // length of "second"; a.jpg holds the five bytes of "first".
  EXPECT_EQ(recorder_.payloads_of("asset-move-progress").front().dump(),
            R"({"assetId":")" + b.id + R"(","filename":"b.jpg","step":"done","copied":6,"total":6})");

  // The recorder still holds the events of the move above, which would defeat the emptiness check
  // below.
  recorder_.recorded.clear();
  const std::string silent = call("move_assets", {{"assetIds", {a.id}}, {"collectionId", welcome.collection_id}});
  EXPECT_EQ(Json::parse(silent)[0]["archiveId"], welcome.id);
  EXPECT_TRUE(recorder_.recorded.empty());
  // Without braces a.id becomes a JSON string, not an array of one id, so the arguments are
  // refused before any move.
  EXPECT_EQ(call("move_assets", {{"assetIds", a.id}, {"collectionId", welcome.collection_id}}),
            "error: invalid args `assetIds` for command `move_assets`: invalid type: string \"" + a.id +
                "\", expected a sequence");
  EXPECT_EQ(call("move_assets_to_archive", {{"assetIds", {"nope"}}, {"archiveId", second.id}}),
            "error: The package is not in this Archive.");
}

// A folder whose name ends in a space is a folder like any other: its twin without the space (here
// present too) is never taken for it, whether packages go there, are looked up or come back.
TEST_F(MoveCommands, AStorageFolderWhoseNameEndsInASpaceIsUsedAsChosen) {
  const Archive welcome = catalogue_.welcome();
  const Asset a = catalogue_.seal_into(welcome, "a.jpg", "first");
  const Asset b = catalogue_.seal_into(welcome, "b.jpg", "second");
  const fs::path store = fs::canonical(drive_.path()) / "store ";
  const fs::path twin = fs::canonical(drive_.path()) / "store";
  fs::create_directories(store);
  // With the twin present, a path that lost its space would still lead to a real folder, and the
  // mistake would show up only in the checks on where things are.
  fs::create_directories(twin);

  script_.open_answers.push_back(std::vector<fs::path>{store});
  // Parsing without exceptions turns an "error: ..." answer into a discarded value, which the
  // assertion below then rejects.
  const Json location = Json::parse(call("add_storage_location"), nullptr, false);
  ASSERT_TRUE(location.is_object()) << location;
  EXPECT_EQ(location["path"], store.string());
  EXPECT_EQ(location["online"], true);

  const std::string moved = call("set_archive_storage", {{"archiveId", welcome.id}, {"locationId", location["id"]}});
  const Archive there = catalogue_.index().archives.front();
  EXPECT_EQ(moved, kv::catalogue::serialize_archive(there));
  EXPECT_EQ(there.storage_path, store.string());
  for (const Asset& asset : {a, b}) {
    // This looks at the disk directly, while package_whole goes by the asset's id through the
    // catalogue; both must agree on the folder with the space.
    EXPECT_TRUE(fs::is_directory(store / "KestrelVault Archive" / "assets" / asset.id)) << asset.filename;
    EXPECT_EQ(catalogue_.package_whole(asset.id), "") << asset.filename;
  }

  const Json listed = Json::parse(call("list_local_archive"), nullptr, false);
  // This must stop the test, because indexing a const Json with a key it lacks is undefined.
  ASSERT_TRUE(listed.contains("archives")) << listed;
  EXPECT_EQ(listed["archives"][0]["driveOnline"], true);
  EXPECT_EQ(listed["archives"][0]["storageWritable"], true);
  script_.save_answers.push_back(drive_ / "sent.kvw");
  // The command answers a JSON string, so the expected path goes through dump() to get the same
  // quotes and escapes.
  EXPECT_EQ(call("export_proof_package", {{"assetId", a.id}}), Json((drive_ / "sent.kvw").string()).dump());

  call("set_archive_storage", {{"archiveId", welcome.id}, {"locationId", nullptr}});
  EXPECT_FALSE(catalogue_.index().archives.front().storage_path.has_value());
  for (const Asset& asset : {a, b}) EXPECT_EQ(catalogue_.package_whole(asset.id), "") << asset.filename;
  EXPECT_FALSE(fs::exists(store / "KestrelVault Archive" / "assets" / a.id));
  EXPECT_FALSE(fs::exists(store / "KestrelVault Archive" / "assets" / b.id));
  // Checked last, so it covers the whole round trip: the move out, the export and the move back.
  EXPECT_TRUE(fs::is_empty(twin));
}

}  // namespace
