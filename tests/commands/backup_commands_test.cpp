// The backup and restore commands through the command frame, with scripted folder dialogs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/access.h"
#include "catalogue/record_json.h"
#include "commands/frame_fixture.h"
#include "support/temp_dir.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using kv::commands::Json;

// Calls the backup and restore commands by name against a catalogue with one sealed asset and
// compares the text they answer: JSON on success, or a line starting with "error: ". A test queues
// the folder answer, or a cancel, in script_ before the call that consumes it, so answers and
// calls must stay in step. script_ also records the dialogs that were opened, which shows whether
// a command failed before or after asking. The backup tests then read the chosen folder back from
// disk.
class BackupCommands : public kvtest::FrameTest {
 protected:
  // The commands get the same credential store that sealed_ uses, and this is set before the first
  // asset is sealed.
  void SetUp() override {
    app_.credential_store = sealed_.store();
    asset_ = sealed_.seal(kvtest::media_bytes(40000), kvtest::asset_named("dune.jpg"));
  }
  void choose(const fs::path& folder) { script_.open_answers.push_back(std::vector<fs::path>{folder}); }
  void cancel() { script_.open_answers.push_back(std::nullopt); }
  // Successful backups answer the folder as JSON text, so the expected value needs the same quotes
  // and escapes.
  std::string quoted(const fs::path& path) { return Json(path.string()).dump(); }

  kvtest::SealedCatalogue sealed_;
  kv::catalogue::Asset asset_;
  kvtest::TempDir out_;
};

TEST_F(BackupCommands, ArgumentsAreCheckedBeforeAnyDialogAndCancelsAnswerNull) {
  // No answer is queued for these three calls. Matching at position 0 checks only the prefix,
  // leaving the wording free.
  EXPECT_EQ(call("backup_archive").rfind("error: ", 0), 0u);
  EXPECT_EQ(call("backup_archive_asset", {{"assetId", 7}}).rfind("error: ", 0), 0u);
  EXPECT_EQ(call("restore_archive").rfind("error: ", 0), 0u);
  EXPECT_TRUE(script_.opened.empty());

  const struct {
    std::string command;
    Json args;
    std::string title;
  } cases[] = {
      {"backup_archive", {{"archiveId", "a"}}, "Backup this Archive"},
      {"backup_archive_collection", Json::object(), "Backup this Archive"},
      {"backup_archive_asset", {{"assetId", "a"}}, "Backup this package"},
      {"restore_archive", {{"archiveId", "a"}}, "Restore an Archive backup"},
      {"restore_archive_collection", Json::object(), "Restore an Archive backup"},
  };
  for (const auto& c : cases) {
    // One cancel is queued per call. The collection commands get as far as the dialog with empty
    // arguments, while the archive ones need an archiveId.
    cancel();
    EXPECT_EQ(call(c.command, c.args), "null") << c.command;
    ASSERT_FALSE(script_.opened.empty());
    EXPECT_EQ(script_.opened.back().title, c.title);
    EXPECT_TRUE(script_.opened.back().folder);
  }
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(BackupCommands, IdentifiersThatCannotNameARecordAreRefusedAfterTheDialog) {
  // The chosen folders do not exist yet, so the final emptiness check proves that a refused
  // command created none of them.
  choose(out_ / "a");
  EXPECT_EQ(call("backup_archive", {{"archiveId", "no/such"}}), "error: The Archive is not in this library.");
  choose(out_ / "b");
  EXPECT_EQ(call("backup_archive_asset", {{"assetId", ""}}), "error: The package is not in this Archive.");
  choose(out_ / "c");
  EXPECT_EQ(call("backup_archive_asset", {{"assetId", "unknown"}}), "error: The package is not in this Archive.");
  choose(out_ / "d");
  EXPECT_EQ(call("restore_archive", {{"archiveId", "unknown"}}), "error: This folder is not an Archive backup.");
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(BackupCommands, AWholeCatalogueBackupRestoresWhatWasDeleted) {
  const fs::path folder = out_ / "whole";
  fs::create_directory(folder);  // a folder dialog answers an existing folder
  choose(folder);
  // A null collectionId selects the whole catalogue, as leaving it out does.
  EXPECT_EQ(call("backup_archive_collection", {{"collectionId", nullptr}}), quoted(folder));
  // Choosing the folder also adds it to the read allow list of the running application.
  EXPECT_TRUE(kv::catalogue::check_read_allowed(app_.read_allow_list, folder, {}));
  const auto index = kv::catalogue::parse_index_reader(kvtest::read_file(folder / "index.json"));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->assets.size(), 1u);

  choose(folder);
  // The count covers only assets that were added: 0 while the asset is still in the catalogue, 1
  // once it has been deleted.
  EXPECT_EQ(call("restore_archive_collection"), "0");
  EXPECT_EQ(call("delete_archive_asset", {{"assetId", asset_.id}}), "null");
  choose(folder);
  EXPECT_EQ(call("restore_archive", {{"archiveId", asset_.archive_id}}), "1");
  const Json listed = Json::parse(call("list_local_archive"));
  ASSERT_EQ(listed["assets"].size(), 1u);
  EXPECT_EQ(listed["assets"][0]["id"], asset_.id);
  EXPECT_EQ(listed["assets"][0]["origin"], "backup-restore");
}

TEST_F(BackupCommands, ABlankCollectionIdNamesNoCollectionRatherThanTheWholeCatalogue) {
  for (const char* blank : {"", "   "}) {
    // The length keeps the two folders apart: "blank0" for the empty text and "blank3" for the
    // three spaces.
    const fs::path folder = out_ / ("blank" + std::to_string(std::string(blank).size()));
    choose(folder);
    EXPECT_EQ(call("backup_archive_collection", {{"collectionId", blank}}), quoted(folder));
    const auto index = kv::catalogue::parse_index_reader(kvtest::read_file(folder / "index.json"));
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->assets.empty()) << "\"" << blank << "\"";
    EXPECT_TRUE(index->collections.empty());
  }
}

TEST_F(BackupCommands, AnAssetBackupAnswersTheFolderAndHoldsThatAssetOnly) {
  sealed_.seal(kvtest::media_bytes(1000, 9), kvtest::asset_named("other.jpg"));
  const fs::path folder = out_ / "one";
  choose(folder);
  EXPECT_EQ(call("backup_archive_asset", {{"assetId", asset_.id}}), quoted(folder));
  EXPECT_TRUE(fs::exists(folder / "assets" / asset_.id / "original.kvxproof"));
  // The catalogue holds two assets here, so a single entry under assets shows that the other one
  // was left out.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "assets"), fs::directory_iterator()), 1);
}

}  // namespace
