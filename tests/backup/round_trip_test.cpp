// A catalogue backed up by the writer and restored on another computer (another Archive root and
// another credential store): what the backup folder holds, byte for byte where its format is fixed,
// and what the restored packages and originals are.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/backup_entry.h"
#include "backup/backup_writer.h"
#include "backup/restore.h"
#include "catalogue/record_json.h"
#include "catalogue/mount_namespace.h"
#include "catalogue/store.h"
#include "support/catalogue_fixtures.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace backup = kv::backup;
namespace catalogue = kv::catalogue;
namespace vault = kv::vault;
using kvtest::read_file;
using kvtest::write_file;

// Only photo_ carries this reference, so the restore test can see it disappear from the record and
// from the certificate; its value is never looked up.
const std::string kAnchor = "0x" + std::string(64, 'b');

// Three assets as older and newer catalogues keep them: a sealed photo with an anchor, a legacy
// plain copy in media/, and a package without any original.
class RoundTrip : public ::testing::Test {
 protected:
  // Sealing order matters. bare_, legacy_ and photo_ are sealed in that order, yet the backup is
  // expected to list photo_ first and bare_ last, so changing it breaks the fixed path list and
  // the index positions checked below.
  void SetUp() override {
    bare_ = source_.seal(kvtest::media_bytes(3000, 3), kvtest::asset_named("bare.jpg"));
    legacy_media_ = kvtest::media_bytes(5000, 2);
    legacy_ = source_.seal(legacy_media_, kvtest::asset_named("legacy.jpg"));
    auto anchored = kvtest::asset_named("photo.jpg", kAnchor);
    anchored.seal_status = "anchored-polygon";
    photo_ = source_.seal(kvtest::media_bytes(200000, 1), anchored);
    // All three start out sealed. Taking away the sealed original and its key leaves these two
    // with their package.kvw alone, which is the final state of bare_.
    for (const auto* asset : {&bare_, &legacy_}) {
      fs::remove(source_.package_folder(*asset) / "original.kvxproof");
      fs::remove(source_.package_folder(*asset) / "original.key");
    }
    // These are the same bytes that were sealed above, so the plain copy still fits the record's
    // sha256, against which the restored original is verified later.
    write_file(source_.package_folder(legacy_) / "media" / "legacy.jpg", legacy_media_);
  }

  // Gives the number of assets written, or the sentence that explains the refusal. The default
  // filter has no fields set and so takes the whole catalogue.
  tl::expected<std::uint64_t, std::string> back_up(const backup::BackupFilter& filter = {}) {
    return backup::write_archive_backup(source_.store(), source_.root(), backup_dir_.path(), filter);
  }

  // Shares nothing with the source but backup_dir_: root and credential store are the other
  // computer's. Without a target the backup's own collections and Archives are merged in; with an
  // Archive id every restored asset joins that Archive instead.
  tl::expected<std::uint64_t, std::string> restore(const std::optional<std::string>& target = std::nullopt) {
    return backup::restore_archive_backup(other_memory_.store(), other_root_, backup_dir_.path(), target);
  }

  // gtest's ASSERT macros need a function that returns void, so a failed load is recorded with
  // EXPECT and the caller goes on with an empty index.
  catalogue::ArchiveIndex other_index() {
    auto index = catalogue::load_index(other_root_);
    EXPECT_TRUE(index) << index.error();
    return index ? *index : catalogue::ArchiveIndex{};
  }

  kvtest::SealedCatalogue source_;
  kv::catalogue::Asset photo_, legacy_, bare_;
  std::string legacy_media_;
  kvtest::TempDir backup_dir_;
  kvtest::TempDir other_dir_;
  kvtest::TempDir other_app_data_;
  // Must stay below other_dir_ and other_app_data_: members are initialised in the order of their
  // declaration, and this initialiser reads both.
  catalogue::Root other_root_{other_dir_ / "root", other_app_data_.path(), std::nullopt};
  // The writer never gets this store, so an original that opens through it after a restore had its
  // key wrapped here from the text in the backup.
  kv::platform::InMemoryCredentialStore other_memory_;
};

TEST_F(RoundTrip, TheBackupFolderHoldsPlainPackagesOriginalsAndAReceiptInItsFixedForm) {
  auto written = back_up();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 3u);

  const std::string receipt_text = read_file(backup_dir_ / "receipt.json");
  ASSERT_FALSE(receipt_text.empty());
  // The receipt ends with its closing brace; a final newline would also break the comparison with
  // dump(2) below.
  EXPECT_NE(receipt_text.back(), '\n');
  // ordered_json keeps the keys in the order of the file. Plain nlohmann::json sorts them, and
  // since the expected order is alphabetical it would hide a receipt written in another order.
  const auto receipt = nlohmann::ordered_json::parse(receipt_text);
  std::vector<std::string> keys;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"collectionName", "createdAt", "files", "kind", "scope", "version"}));
  EXPECT_EQ(receipt["kind"], "kestrelvault-archive-backup");
  EXPECT_EQ(receipt["scope"], nlohmann::ordered_json::object());  // the whole catalogue
  EXPECT_EQ(receipt["version"], 1);
  EXPECT_EQ(receipt["collectionName"], "General");
  EXPECT_EQ(receipt_text, receipt.dump(2));  // two-space indentation, nothing else

  std::vector<std::string> paths;
  for (const auto& item : receipt["files"]) {
    EXPECT_EQ(item.begin().key(), "path");
    paths.push_back(item["path"]);
    // The digest is taken from the file as it lies in the backup folder, so for a package it
    // covers the plain form and not the envelope in the source.
    EXPECT_EQ(item["sha256"], kvxproof::sha256_hex(read_file(backup_dir_ / item["path"].get<std::string>())));
  }
  const std::string p = "assets/" + photo_.id + "/", l = "assets/" + legacy_.id + "/", b = "assets/" + bare_.id + "/";
  // Seven entries: the index first, then each asset in catalogue order with its package before its
  // original. photo_ gives three, legacy_ two because a plain copy needs no unlock key, and bare_
  // one. The receipt does not list itself.
  EXPECT_EQ(paths, (std::vector<std::string>{"index.json", p + "package.kvw", p + "original.kvxproof",
                                             p + "original.unlock", l + "package.kvw", l + "media/legacy.jpg",
                                             b + "package.kvw"}));

  // The package in plain form, the original byte for byte, the key as bare text readable by no one else.
  const auto inner = kvtest::SealedCatalogue::inner_package(photo_);
  // The expected bytes are derived from the asset record and not read back from the backup, so a
  // wrongly opened envelope would show here.
  EXPECT_EQ(read_file(backup_dir_ / (p + "package.kvw")), std::string(inner.begin(), inner.end()));
  EXPECT_EQ(read_file(backup_dir_ / (p + "original.kvxproof")),
            read_file(source_.package_folder(photo_) / "original.kvxproof"));
  // Opened through the source's own store, this is the key in clear. The file must equal it
  // exactly, without a wrapper or a line end.
  auto unlock = vault::open_original_key(source_.store(), source_.package_place(photo_));
  ASSERT_TRUE(unlock);
  EXPECT_EQ(read_file(backup_dir_ / (p + "original.unlock")), *unlock);
  // The word struct is needed because the function stat hides the type of the same name.
  struct stat info {};
  ASSERT_EQ(::stat((backup_dir_ / (p + "original.unlock")).c_str(), &info), 0);
  // The mask 0777 drops the file type bits that st_mode also holds; 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(backup_dir_ / (l + "media/legacy.jpg")), legacy_media_);
  // The package lies here in plain form, so there is no envelope for a package key to open.
  EXPECT_FALSE(fs::exists(backup_dir_ / "assets" / photo_.id / "package.key"));
}

TEST_F(RoundTrip, AnotherComputerRestoresOpeningPackagesMatchingOriginalsAndNoAnchors) {
  ASSERT_TRUE(back_up());
  auto restored = restore();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, 3u);

  const auto index = other_index();
  // An ASSERT, because positions 0 and 2 are read next and must exist.
  ASSERT_EQ(index.assets.size(), 3u);
  // The last restored stands first: the backup's order reversed.
  EXPECT_EQ(index.assets[0].id, bare_.id);
  EXPECT_EQ(index.assets[2].id, photo_.id);
  for (const auto& asset : index.assets) {
    EXPECT_EQ(asset.origin, "backup-restore");
    // photo_ went in as "anchored-polygon" with kAnchor and comes out like the others. The same
    // two values are checked again inside certificate.json, so record and package have to agree.
    EXPECT_EQ(asset.seal_status, "sealed-local");
    EXPECT_FALSE(asset.anchor_reference);
    const auto folder = catalogue::default_package_dir(other_root_, asset.id);
    // The backup held plain packages; that this call succeeds shows the restore put each one into
    // an envelope again, with its key in the same folder.
    auto inner = vault::open_package_envelope(folder);
    ASSERT_TRUE(inner) << inner.error();
    auto certificate = vault::read_package_json(*inner, "certificate.json");
    ASSERT_TRUE(certificate);
    EXPECT_EQ((*certificate)["sealStatus"], "sealed-local");
    EXPECT_TRUE((*certificate)["anchorReference"].is_null());
    EXPECT_EQ(vault::read_package_key(folder)->size(), 32u);
  }
  // The photo's original opens with the key wrapped on this computer; the legacy copy was sealed.
  for (const auto* asset : {&photo_, &legacy_}) {
    const auto folder = catalogue::default_package_dir(other_root_, asset->id);
    EXPECT_TRUE(fs::exists(folder.full() / "original.kvxproof")) << asset->filename;
    // Goes through the other computer's store and compares with the sha256 of the source record,
    // so both the rewrapped key and the media bytes have to be right. bare_ is left out because it
    // has no original.
    auto verified = vault::verify_moved_original(other_memory_.store(), folder, asset->sha256);
    EXPECT_TRUE(verified) << asset->filename << ": " << (verified ? "" : verified.error());
  }
  // The plain copy is replaced by the sealed original and must not stay beside it.
  EXPECT_FALSE(fs::exists(catalogue::default_package_dir(other_root_, legacy_.id).full() / "media" / "legacy.jpg"));
  EXPECT_FALSE(fs::exists(catalogue::default_package_dir(other_root_, bare_.id).full() / "original.kvxproof"));

  // The backup's collection and Archive come along, without any storage fields.
  const auto source_index = catalogue::load_index(source_.root());
  const auto& source_archive = source_index->archives.front();
  // Searched by id, since the other catalogue can hold an Archive of its own and the position of
  // the merged one is not fixed.
  auto merged = std::find_if(index.archives.begin(), index.archives.end(), [&](const auto& a) { return a.id == source_archive.id; });
  ASSERT_NE(merged, index.archives.end());
  EXPECT_TRUE(std::any_of(index.collections.begin(), index.collections.end(),
                          [&](const auto& c) { return c.id == source_archive.collection_id; }));

  // Again: every id is live, nothing is restored and index.json keeps its content.
  const std::string before = read_file(other_root_ / "index.json");
  auto again = restore();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(read_file(other_root_ / "index.json"), before);
}

TEST_F(RoundTrip, IntoAnArchiveEveryAssetJoinsItAndNothingIsMerged) {
  ASSERT_TRUE(back_up());
  const auto before = other_index();
  // A root that nothing was written to already loads with an Archive, which serves as the target.
  // This is a reference into before, which therefore has to live to the end of the test.
  const auto& target = before.archives.front();
  auto restored = restore(target.id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, 3u);
  const auto after = other_index();
  // Collections and libraries are compared whole and Archives by number: a merge like the one
  // without a target would add the backup's records here.
  EXPECT_EQ(after.collections, before.collections);
  EXPECT_EQ(after.archives.size(), before.archives.size());
  EXPECT_EQ(after.libraries, before.libraries);
  // Nothing but the restore put assets into this root, so the loop may demand the target's ids of
  // each one.
  for (const auto& asset : after.assets) {
    EXPECT_EQ(asset.archive_id, target.id);
    EXPECT_EQ(asset.collection_id, target.collection_id);
  }
}

TEST_F(RoundTrip, ACatalogueChangeMadeWhileARestoreWritesItsPackagesGoesThroughAndIsKept) {
  ASSERT_TRUE(back_up());
  // When the restore first reaches for a key, another command describes an Archive: it must not
  // wait for the restore, and the restore must keep what it wrote.
  kv::platform::CredentialStore store = other_memory_.store();
  bool asked = false, waited_out = false;
  // The init capture copies the present read function before the assignment replaces it. Capturing
  // store by reference and calling store.read inside would make the function call itself without
  // end.
  store.read = [&, read = store.read](const std::string& target) {
    // Only the first key read starts the change; later reads go straight to the real function.
    if (!asked) {
      asked = true;
      // The thread is detached and may outlive this call when the wait runs out, so it owns a copy
      // of the root and a share of the promise. Joining it instead would hang if the change waited
      // for the restore, because the restore is itself waiting here.
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> finished = done->get_future();
      std::thread([root = other_root_, done] {
        kvtest::change_catalogue(root, [](catalogue::ArchiveIndex& index) { index.archives.front().description = "Changed"; });
        done->set_value();
      }).detach();
      // Returns as soon as the change is done. The full 60 seconds pass only when the change is
      // blocked, and then the test fails with a message instead of hanging.
      waited_out = finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
    }
    return read(target);
  };
  // Called directly because the fixture's restore() would pass the store without the replaced read
  // function.
  auto restored = backup::restore_archive_backup(store, other_root_, backup_dir_.path(), std::nullopt);
  ASSERT_TRUE(restored) << restored.error();
  // A restore that never read a key would start no change and prove nothing.
  EXPECT_TRUE(asked);
  EXPECT_FALSE(waited_out) << "the change waited for the restore";
  const auto index = other_index();
  EXPECT_EQ(index.assets.size(), 3u);
  // A restore that wrote back the index it had loaded at its start would lose this description.
  EXPECT_EQ(index.archives.front().description, std::optional<std::string>("Changed"));
}

TEST_F(RoundTrip, WritingAgainReplacesTheSameFilesAndKeepsOthers) {
  write_file(backup_dir_ / "notes.txt", "mine");
  write_file(backup_dir_ / "receipt.json", "old");  // no backup's receipt: replaced
  ASSERT_TRUE(back_up());
  // Only the record leaves the catalogue; the second backup goes by the index and therefore counts
  // two assets.
  kvtest::change_catalogue(source_.root(), [&](catalogue::ArchiveIndex& index) {
    std::erase_if(index.assets, [&](const catalogue::Asset& asset) { return asset.id == legacy_.id; });
  });
  auto second = back_up();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(read_file(backup_dir_ / "notes.txt"), "mine");
  auto listed = backup::validate_archive_backup(backup_dir_.path());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_FALSE(listed->contains("notes.txt"));
  EXPECT_FALSE(listed->contains("assets/" + legacy_.id + "/package.kvw"));
  // The package from the first backup stays on disk, but the new receipt and index no longer name
  // it, so it is not part of the backup any more.
  EXPECT_TRUE(fs::exists(backup_dir_ / "assets" / legacy_.id / "package.kvw"));
  const auto index = catalogue::parse_index_reader(read_file(backup_dir_ / "index.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->assets.size(), 2u);
}

TEST_F(RoundTrip, AFolderThatWouldOverwriteTheArchiveIsRefusedBeforeAnythingIsWritten) {
  const fs::path root = source_.root().folder;
  const std::string before = read_file(root / "index.json");
  // By its name this link lies in the backup folder; only resolving it shows that it leads to the
  // packages.
  fs::create_directory_symlink(root / "assets", backup_dir_ / "to-assets");
  // Besides the folders themselves, the list holds another spelling of the root, a link, and
  // folders that do not exist yet. For "new/deeper" the check has to climb two levels to reach a
  // folder it can recognise.
  const fs::path refused[] = {root, root / ".", root / "assets", backup_dir_ / "to-assets",
                              source_.package_folder(photo_), source_.package_folder(photo_) / "new" / "deeper",
                              root / "preview" / "not-yet"};
  for (const auto& folder : refused) {
    auto written = backup::write_archive_backup(source_.store(), source_.root(), folder, {});
    ASSERT_FALSE(written) << folder;
    EXPECT_EQ(written.error(), "Choose a backup folder outside the Archive folders.") << folder;
  }
  EXPECT_EQ(read_file(root / "index.json"), before);
  // A refused folder must not even be created, so the check has to come before any directory is
  // made.
  EXPECT_FALSE(fs::exists(root / "preview" / "not-yet"));
  EXPECT_FALSE(fs::exists(root / "receipt.json"));

  // A folder beside the packages is fine, and an unknown asset is still reported as such.
  auto beside = backup::write_archive_backup(source_.store(), source_.root(), root / "Backups", {});
  // "Backups" lies directly under the root and is accepted, so being below the root is not in
  // itself a reason for refusal.
  EXPECT_TRUE(beside) << beside.error();
  // The folder given here is the root, which would be refused too. Getting the other sentence
  // shows that the filter is resolved before the folder is judged.
  auto unknown = backup::write_archive_backup(source_.store(), source_.root(), root,
                                              backup::BackupFilter{std::nullopt, std::nullopt, "no-such-asset"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The package is not in this Archive.");
}

// The Archive root reached through another path (a bind mount, as a drive mounted twice gives), or a
// package folder shown elsewhere: a backup there would replace the live envelopes by plain packages
// and leave unlock keys beside them.
TEST_F(RoundTrip, AnotherPathOfTheArchiveFoldersIsRefusedBeforeAnythingIsWritten) {
  const fs::path root = source_.root().folder;
  // A bind mount is not a link, so resolving the path still gives a name outside the root. The
  // folder can only be recognised by its identity on disk.
  const fs::path alias = backup_dir_ / "second-mount";
  const fs::path package_alias = backup_dir_ / "one-package";
  // The callback reports through its returned text: an empty string means success, and anything
  // else is the list of what went wrong.
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::bind_mount(root, alias); !failed.empty()) return failed;
    if (auto failed = kvtest::bind_mount(source_.package_folder(photo_), package_alias); !failed.empty()) return failed;
    const std::string index_before = read_file(root / "index.json");
    const std::string package_before = read_file(source_.package_folder(photo_) / "package.kvw");
    const backup::BackupFilter one_asset{std::nullopt, std::nullopt, photo_.id};
    std::string failures;
    for (const fs::path& folder :
         {alias, alias / "assets", alias / "assets" / photo_.id, alias / "assets" / "new", package_alias}) {
      // Ten calls, five folders with two filters each: the refusal must not depend on how many
      // assets would be written.
      for (const backup::BackupFilter& filter : {backup::BackupFilter{}, one_asset}) {
        auto written = backup::write_archive_backup(source_.store(), source_.root(), folder, filter);
        if (written || written.error() != backup::kBackupInsideArchive) failures += folder.string() + " was accepted\n";
      }
    }
    if (read_file(root / "index.json") != index_before) failures += "index.json changed\n";
    if (read_file(source_.package_folder(photo_) / "package.kvw") != package_before) failures += "package.kvw changed\n";
    // Looked for under the real paths, since whatever is written through a mount shows up there as
    // well.
    if (fs::exists(root / "receipt.json") || fs::exists(source_.package_folder(photo_) / "original.unlock") ||
        fs::exists(root / "assets" / "new")) {
      failures += "backup files were written\n";
    }
    return failures;
  });
  // Has to come before the comparison: where such a namespace cannot be made, the checks say
  // nothing and the test is skipped.
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

TEST_F(RoundTrip, UnknownRecordsAreReportedAndWriteNothing) {
  // Does not exist yet, so its absence after both errors shows that the filter is resolved before
  // the folder is created.
  const fs::path folder = backup_dir_ / "new";
  auto asset = backup::write_archive_backup(source_.store(), source_.root(), folder,
                                            backup::BackupFilter{std::nullopt, std::nullopt, "no-such-asset"});
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error(), "The package is not in this Archive.");
  auto archive = backup::write_archive_backup(source_.store(), source_.root(), folder,
                                              backup::BackupFilter{std::nullopt, "no-such-archive", std::nullopt});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error(), "The Archive is not in this library.");
  EXPECT_FALSE(fs::exists(folder));

  // A collection that names nothing is an empty backup, not an error.
  auto empty = backup::write_archive_backup(source_.store(), source_.root(), folder,
                                            backup::BackupFilter{"no-such-collection", std::nullopt, std::nullopt});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
  const auto receipt = nlohmann::json::parse(read_file(folder / "receipt.json"));
  EXPECT_TRUE(receipt["collectionName"].is_null());
  // The one entry is index.json, which is written even when no record was chosen.
  EXPECT_EQ(receipt["files"].size(), 1u);
}

}  // namespace
