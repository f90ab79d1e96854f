// The originals scan: the status of each original, which assets are scanned, the events sent on
// the way, and what is kept when the catalogue cannot be saved.
#include "archive/originals_scan.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "../catalogue/mount_namespace.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "platform/files.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"

namespace kv::archive {
namespace {

namespace fs = std::filesystem;
using catalogue::ArchiveIndex;
using catalogue::Asset;
using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

// An Archive root whose catalogue holds assets sealed from originals in a folder beside it.
struct ScanFixture {
  // Members are initialised in the order declared: root and originals are built from temp, and
  // events from recorder, so this order must stand.
  TempDir temp;
  catalogue::Root root{temp / "root", temp / "appdata", std::nullopt};
  fs::path originals = temp / "originals";
  platform::RecordingEvents recorder;
  platform::Events events = recorder.events();

  ScanFixture() {
    fs::create_directories(root.app_data);
    fs::create_directories(originals);
  }

  // An asset of the first Archive sealed from `content`, whose original now lies at `source_path`.
  Asset sealed(const std::string& id, const std::string& content, std::optional<std::string> source_path) {
    // The digest is taken from a scratch file that is removed again, so making a record puts
    // nothing at source_path. Each test places there what the scan is to find, or leaves it empty.
    fs::path scratch = temp / "scratch";
    write_file(scratch, content);
    auto digest = platform::sha256_file(scratch);
    EXPECT_TRUE(digest) << digest.error();
    fs::remove(scratch);
    Asset asset = kvtest::asset_record(id, "", "");
    asset.filename = id + ".jpg";
    asset.sha256 = digest ? digest->sha256 : "";
    asset.byte_size = content.size();
    asset.source_path = std::move(source_path);
    return asset;
  }

  // Files the first `in_second_archive` assets in the Archive "Second" and the rest in the first
  // one: with 1 and two assets, asset 0 goes to "Second" and asset 1 to the first. Records are
  // added in the order given, so the tests find asset i at position i. Each call adds another
  // "Second", so a test calls it once.
  void store(std::vector<Asset> assets, std::size_t in_second_archive = 0) {
    kvtest::change_catalogue(root, [&](ArchiveIndex& index) {
      index.archives.push_back(catalogue::new_archive("Second", index.archives[0].collection_id, 1));
      for (std::size_t i = 0; i < assets.size(); ++i) {
        // Taken after the push_back above, which may move the Archives and would leave an earlier
        // reference dangling.
        const catalogue::Archive& archive = index.archives[i < in_second_archive ? 1 : 0];
        // The vector is a copy, so the caller's assets do not receive these ids. A test that needs
        // one reads it back through stored().
        assets[i].archive_id = archive.id;
        assets[i].collection_id = archive.collection_id;
        index.assets.push_back(assets[i]);
      }
    });
  }

  // Reads the catalogue from disk, so tests see what was saved and not what the scan held in
  // memory. A failed load marks the test as failed and gives an empty index.
  ArchiveIndex stored() {
    auto index = catalogue::load_index(root);
    EXPECT_TRUE(index) << index.error();
    return index ? *index : ArchiveIndex{};
  }
};

// Keeps the order, so a comparison also checks the order in which the scan answers.
std::vector<std::string> ids_of(const std::vector<Asset>& assets) {
  std::vector<std::string> ids;
  for (const Asset& asset : assets) ids.push_back(asset.id);
  return ids;
}

// The catalogue receives a status for each of these assets, but the answer lists only those that
// do not match, in catalogue order. Anything that is not a regular file once links are followed
// counts as missing.
TEST(OriginalsScan, StatusOfEachKindOfOriginal) {
  ScanFixture f;
  const std::string content = "original picture bytes";
  struct Case {
    std::string id;
    std::function<void(const fs::path&)> make;  // puts something (or nothing) at the original's path
    std::string status;
  };
  // "same-size" has 22 bytes like the sealed content, so comparing sizes alone would call it a
  // match. "fifo" has no writer, so an ordinary open for reading would wait and hang the test.
  const std::vector<Case> cases = {
      {"unchanged", [&](const fs::path& p) { write_file(p, content); }, "match"},
      {"appended", [&](const fs::path& p) { write_file(p, content + "!"); }, "changed"},
      {"same-size", [&](const fs::path& p) { write_file(p, "ORIGINAL picture bytes"); }, "changed"},
      {"deleted", [](const fs::path&) {}, "missing"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "missing"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "missing"},
      // Links among the user's own files are followed, the one at the end of the path too.
      {"link-in-its-place", [&](const fs::path& p) {
         write_file(p.string() + ".target", content);
         fs::create_symlink(p.string() + ".target", p);
       }, "match"},
      {"link-to-a-changed-file", [&](const fs::path& p) {
         write_file(p.string() + ".target", content + "!");
         fs::create_symlink(p.string() + ".target", p);
       }, "changed"},
      {"dangling-link", [&](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); }, "missing"},
  };
  std::vector<Asset> assets;
  for (const auto& c : cases) {
    fs::path original = f.originals / c.id;
    // The seal comes from `content` and not from what lies at the path, which is how a case can
    // differ from its own seal.
    c.make(original);
    assets.push_back(f.sealed(c.id, content, original.string()));
  }
  // A digest stored in upper case still matches.
  for (char& c : assets[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.store(assets);

  auto result = scan_originals(f.root, f.events, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(ids_of(*result), (std::vector<std::string>{"appended", "same-size", "deleted", "folder", "fifo",
                                                       "link-to-a-changed-file", "dangling-link"}));

  ArchiveIndex index = f.stored();
  ASSERT_EQ(index.assets.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(index.assets[i].last_scan) << cases[i].id;
    EXPECT_EQ(index.assets[i].last_scan->status, cases[i].status) << cases[i].id;
    // The first digest was stored in upper case, so this also shows that the scan does not rewrite
    // it in lower case.
    EXPECT_EQ(index.assets[i].sha256, assets[i].sha256) << "the scan never changes the seal";
  }
  for (const Asset& answered : *result) {
    ASSERT_TRUE(answered.last_scan);
    EXPECT_NE(answered.last_scan->status, "match");
  }
}

// Three of the five assets have a path to scan, so the total is 3 and the count runs from 1 to 3.
// The blank and the absent source path are not part of either number.
TEST(OriginalsScan, EventsCountTheTargetsAndOneTimeStampServesTheRun) {
  ScanFixture f;
  Asset previously = f.sealed("blank", "x", "  ");
  // An old stamp that a scan of this asset would replace, so finding it unchanged shows that the
  // asset was passed over.
  previously.last_scan = catalogue::LastScan{"2020-01-01T00:00:00.000Z", "match"};
  std::vector<Asset> assets = {
      f.sealed("first", "a", (f.originals / "a").string()),
      previously,
      f.sealed("no-source", "x", std::nullopt),
      f.sealed("second", "b", (f.originals / "b").string()),
      f.sealed("third", "c", (f.originals / "c").string()),
  };
  // The only original written, so "first" matches while "second" and "third" are missing.
  write_file(f.originals / "a", "a");
  f.store(assets);

  auto result = scan_originals(f.root, f.events, std::string());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(ids_of(*result), (std::vector<std::string>{"second", "third"}));

  auto sent = f.recorder.snapshot();
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"first", "match"}, {"second", "missing"}, {"third", "missing"}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].name, "scan-progress");
    // Compared as text, so the order of the keys is fixed as well as their values. The first event
    // has the id first, the filename first.jpg, the status match, checked 1 and total 3.
    EXPECT_EQ(sent[i].payload.dump(), "{\"assetId\":\"" + expected[i].first + "\",\"filename\":\"" + expected[i].first +
                                          ".jpg\",\"status\":\"" + expected[i].second + "\",\"checked\":" +
                                          std::to_string(i + 1) + ",\"total\":3}");
  }

  ArchiveIndex index = f.stored();
  EXPECT_EQ(index.assets[1].last_scan, previously.last_scan) << "a blank source path is not scanned";
  EXPECT_EQ(index.assets[2].last_scan, std::nullopt);
  std::set<std::string> stamps;
  // Positions 0, 3 and 4 are the scanned assets. Equal stamps collapse to one element in the set,
  // while a stamp taken for each asset could give up to three.
  for (std::size_t i : {0u, 3u, 4u}) stamps.insert(index.assets[i].last_scan->checked_at);
  EXPECT_EQ(stamps.size(), 1u);
  EXPECT_EQ(result->at(0).last_scan, index.assets[3].last_scan) << "answered as saved";
}

TEST(OriginalsScan, TheArchiveFilterPicksAssetsAndAnUnknownIdStillRewritesTheCatalogue) {
  ScanFixture f;
  // Neither original is written, so an asset that is scanned comes back as missing.
  f.store({f.sealed("in-second", "a", (f.originals / "a").string()), f.sealed("in-first", "b", (f.originals / "b").string())},
          1);
  // Asset 0 was filed in "Second", so its record holds the id to filter by.
  const std::string second_id = f.stored().assets[0].archive_id;

  auto filtered = scan_originals(f.root, f.events, second_id);
  ASSERT_TRUE(filtered) << filtered.error();
  EXPECT_EQ(ids_of(*filtered), std::vector<std::string>{"in-second"});
  EXPECT_EQ(f.stored().assets[1].last_scan, std::nullopt);

  fs::path index_file = f.root / catalogue::kIndexFileName;
  const std::string bytes = read_file(index_file);
  // The second id begins with a real one, so a filter that compared only the beginning would
  // wrongly pick "in-second".
  for (const std::string& unknown : {std::string("no-such-archive"), second_id + "x"}) {
    // A save puts a new file in the place of the old one, so the inode shows a rewrite even though
    // the bytes stay the same.
    struct stat before {};
    ASSERT_EQ(::stat(index_file.c_str(), &before), 0);
    auto none = scan_originals(f.root, f.events, unknown);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    struct stat after {};
    ASSERT_EQ(::stat(index_file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "index.json was not written";
    EXPECT_EQ(read_file(index_file), bytes);
  }
  // The one event belongs to the filtered scan; the two unknown ids sent none.
  EXPECT_EQ(f.recorder.snapshot().size(), 1u);
}

// Originals on removable volumes, in a private mount namespace with its own /media.
TEST(OriginalsScan, AnUnmountedVolumeIsOfflineAndAMountedOneWithoutTheFileIsMissing) {
  // The mount made below needs an existing folder to cover.
  if (!fs::is_directory("/media")) GTEST_SKIP() << "no /media folder here";
  ScanFixture f;
  f.store({f.sealed("never-mounted", "a", "/media/ann/Gone/a.jpg"),
           f.sealed("left-folder", "b", "/media/ann/Left/b.jpg"),
           f.sealed("mounted", "c", "/media/ann/USB/c.jpg"),
           f.sealed("present", "d", "/media/ann/USB/d.jpg")});
  // The body reports through its text instead of assertions: empty text is a pass, and anything
  // else arrives in result.failure.
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    // Covers the machine's own /media, so drives that happen to be connected cannot affect the
    // statuses.
    if (auto failed = kvtest::mount_tmpfs("/media", "size=64k"); !failed.empty()) return failed;
    fs::create_directories("/media/ann/Left");  // the empty folder an unplugged drive leaves behind
    // Makes USB a mount point, where Left is just a folder. That is why the absent c.jpg is
    // missing while b.jpg is drive_offline.
    if (auto failed = kvtest::mount_tmpfs("/media/ann/USB", "size=64k"); !failed.empty()) return failed;
    write_file("/media/ann/USB/d.jpg", "d");
    auto scanned = scan_originals(f.root, f.events, std::nullopt);
    if (!scanned) return scanned.error();
    std::vector<std::string> statuses;
    for (const Asset& asset : f.stored().assets) statuses.push_back(asset.last_scan ? asset.last_scan->status : "");
    const std::vector<std::string> expected = {"drive_offline", "drive_offline", "missing", "match"};
    if (statuses != expected) return "statuses: " + statuses[0] + " " + statuses[1] + " " + statuses[2] + " " + statuses[3];
    // Offline originals are recorded but not answered: of the three that do not match, only
    // "mounted" comes back.
    if (ids_of(*scanned) != std::vector<std::string>{"mounted"}) return "only a missing file needs attention";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// The event goes out before the save, so a failed save gives an error after listeners have already
// heard of the asset, while index.json keeps its earlier bytes.
TEST(OriginalsScan, ACatalogueThatCannotBeSavedKeepsNoResult) {
  ScanFixture f;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    // The root gets a folder of its own, so making it read-only leaves the originals and the app
    // data writable.
    catalogue::Root root{f.temp / "ro-root", f.root.app_data, std::nullopt};
    if (auto failed = kvtest::mount_tmpfs(root.folder, "size=256k"); !failed.empty()) return failed;
    // store() works on f.root, so this must come before the call to it.
    f.root = root;
    write_file(f.originals / "a", "changed");
    f.store({f.sealed("a", "a", (f.originals / "a").string())});
    const std::string before = read_file(root / catalogue::kIndexFileName);
    // Only now, because store() above still had to write the catalogue.
    if (auto failed = kvtest::remount_read_only(root.folder, "size=256k"); !failed.empty()) return failed;

    auto scanned = scan_originals(root, f.events, std::nullopt);
    if (scanned) return "the scan succeeded on a read-only root";
    // Error 30 is EROFS on Linux; the system's own text must reach the caller with nothing added.
    if (scanned.error() != "Read-only file system (os error 30)") return "error: " + scanned.error();
    if (read_file(root / catalogue::kIndexFileName) != before) return "index.json changed";
    if (f.recorder.snapshot().size() != 1) return "the event was not sent before the save";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

}  // namespace
}  // namespace kv::archive
