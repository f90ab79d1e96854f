// import_browser_backup through the command frame: its dialog, a cancel, a chosen file that is no
// backup, and a real backup zip.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_folder.h"
#include "backup/zip_fixture.h"
#include "catalogue/access.h"
#include "catalogue/record_json.h"
#include "commands/frame_fixture.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs the browser backup import with scripted file dialogs and checks the answer text: a count,
// "null" for a cancel, or an error. import_file queues one chosen path and calls the command at
// once, so each queued answer is used by its own call. The zip is built in memory from an index,
// one package and a receipt, then written to files_.
class BrowserImportCommand : public kvtest::KeyedFrameTest {
 protected:
  std::string import_file(const fs::path& path) {
    script_.open_answers.push_back(std::vector<fs::path>{path});
    return call("import_browser_backup");
  }
  kvtest::TempDir files_;
};

TEST_F(BrowserImportCommand, AsksForAZipAndAnswersTheCountOrNull) {
  script_.open_answers.push_back(std::nullopt);
  EXPECT_EQ(call("import_browser_backup", {{"ignored", 1}}), "null");
  ASSERT_EQ(script_.opened.size(), 1u);
  EXPECT_EQ(script_.opened[0].title, "Import a browser Archive backup");
  EXPECT_FALSE(script_.opened[0].folder);
  ASSERT_EQ(script_.opened[0].filters.size(), 1u);
  EXPECT_EQ(script_.opened[0].filters[0].name, "Archive backup");
  EXPECT_EQ(script_.opened[0].filters[0].extensions, std::vector<std::string>{"zip"});

  kv::catalogue::Asset asset = kvtest::asset_record(kv::platform::new_uuid_v4(), "col-1", "arc-1");
  asset.sha256 = std::string(64, 'e');
  kv::catalogue::ArchiveIndex index;
  index.version = 1;
  index.assets.push_back(asset);
  const kvxproof::Bytes package = kvtest::SealedCatalogue::inner_package(asset);
  std::vector<kvtest::ZipItem> items{kvtest::stored("index.json", kv::catalogue::serialize_index(index)),
                                     kvtest::stored("assets/" + asset.id + "/package.kvw", std::string(package.begin(), package.end()))};
  // The receipt pairs each item's name with the SHA-256 of its data, so it is built after the
  // index and the package and does not list itself: two entries for a zip of three items. Changing
  // an item later would leave its digest stale.
  std::vector<kvtest::Listed> listed;
  for (const auto& item : items) listed.push_back({item.name, kvxproof::sha256_hex(item.data)});
  items.push_back(kvtest::stored("receipt.json", kvtest::receipt_text(listed)));
  const fs::path zip = files_ / "backup.zip";
  kvtest::write_file(zip, kvtest::zip_bytes(items));

  EXPECT_EQ(import_file(zip), "1");
  // Importing the same zip again adds nothing, so the count drops from 1 to 0.
  EXPECT_EQ(import_file(zip), "0");
  // Unlike the folder choices, this one does not open the file to other commands.
  EXPECT_FALSE(kv::catalogue::check_read_allowed(app_.read_allow_list, zip, {}));
}

TEST_F(BrowserImportCommand, AChosenFifoOrMissingFileIsRefusedAtOnce) {
  const fs::path fifo = files_ / "pipe.zip";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(import_file(fifo), "error: This file is not an Archive backup.");
  EXPECT_EQ(import_file(files_ / "gone.zip"), "error: No such file or directory (os error 2)");
  // Here the dialog itself fails instead of giving a path or a cancel, and its text is passed on
  // behind the "error: " prefix.
  script_.open_answers.push_back(tl::make_unexpected(std::string("URL is not a valid path")));
  EXPECT_EQ(call("import_browser_backup"), "error: URL is not a valid path");
}

}  // namespace
