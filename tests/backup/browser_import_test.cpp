// Importing the pages' backup zip: what comes in and where it goes, the receipt checks made on the
// zip's own entries, the limits on the file, the entry count and what entries inflate to, and names
// that try to lead out of the Archive root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/backup_folder.h"
#include "backup/browser_import.h"
#include "backup/zip_fixture.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace backup = kv::backup;
namespace catalogue = kv::catalogue;
using kvtest::ZipItem;
using kvtest::stored;

constexpr const char* kSampleId = "KVW-2026-1108";

// A result as the page would see it: the count, or "error: " and the text.
std::string shown(const tl::expected<std::uint64_t, std::string>& result) {
  return result ? std::to_string(*result) : "error: " + result.error();
}

std::string text_of(const kvxproof::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The receipt entry listing `items` with the digests they have.
ZipItem receipt_of(const std::vector<ZipItem>& items, const std::string& kind = "kestrelvault-archive-backup") {
  std::vector<kvtest::Listed> listed;
  for (const auto& item : items) listed.push_back({item.name, kvxproof::sha256_hex(item.data)});
  return stored("receipt.json", kvtest::receipt_text(listed, kind));
}

// What the pages keep in the browser: a library, a collection and an Archive (with storage fields no
// computer should take over) and assets sealed in it.
struct BrowserCatalogue {
  catalogue::ArchiveIndex index;

  BrowserCatalogue() {
    index.version = 1;
    index.libraries.push_back(catalogue::new_library("Browser shelf", 3));
    index.collections.push_back(catalogue::new_collection("col-trips", "Trips", index.libraries[0].id));
    index.collections.push_back(catalogue::new_collection("col-unused", "Unused", std::nullopt));
    auto archive = catalogue::new_archive("Trips", "col-trips", 0);
    archive.storage_path = "/media/someone/STICK/trips";
    archive.originals_folder = "/etc";
    index.archives.push_back(archive);
  }

  catalogue::Asset& add(const std::string& id, unsigned seed) {
    catalogue::Asset asset;
    asset.id = id;
    asset.collection_id = "col-trips";
    asset.archive_id = index.archives[0].id;
    asset.filename = "C:\\Users\\x\\trip-" + std::to_string(seed) + ".jpg";
    asset.byte_size = 1000;
    asset.media_kind = "image";
    asset.mime_type = "application/octet-stream";
    asset.sha256 = kvxproof::sha256_hex(kvtest::media_bytes(1000, seed));
    asset.sealed_at = "2024-05-01T09:03:07.045Z";
    asset.seal_status = "anchored-polygon";
    asset.anchor_reference = "0x" + std::string(64, 'a');
    asset.source_path = "/etc/passwd";
    index.assets.push_back(asset);
    return index.assets.back();
  }

  // index.json and a package entry for every asset, without the receipt.
  std::vector<ZipItem> entries() const {
    std::vector<ZipItem> items{stored("index.json", catalogue::serialize_index(index))};
    for (const auto& asset : index.assets) {
      items.push_back(stored("assets/" + asset.id + "/package.kvw", text_of(kvtest::SealedCatalogue::inner_package(asset))));
    }
    return items;
  }

  // entries() with a receipt listing them all.
  std::vector<ZipItem> zip_items() const {
    auto items = entries();
    items.push_back(receipt_of(items));
    return items;
  }
};

class BrowserImport : public ::testing::Test {
 protected:
  fs::path write_zip(const std::vector<ZipItem>& items, const std::string& name = "backup.zip") {
    const fs::path path = files_ / name;
    kvtest::write_file(path, kvtest::zip_bytes(items));
    return path;
  }
  tl::expected<std::uint64_t, std::string> import(const fs::path& path) {
    auto zip = backup::open_browser_backup(path);
    if (!zip) return tl::make_unexpected(zip.error());
    return backup::import_browser_backup_zip(memory_.store(), root_, *zip);
  }
  tl::expected<std::uint64_t, std::string> import(const std::vector<ZipItem>& items) { return import(write_zip(items)); }
  catalogue::ArchiveIndex live() {
    auto loaded = catalogue::load_index(root_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : catalogue::ArchiveIndex{};
  }

  kvtest::AppFolders folders_;
  kvtest::TempDir files_;
  kvtest::TempDir dir_;
  catalogue::Root root_{dir_ / "root", folders_.appdata.path(), std::nullopt};
  kv::platform::InMemoryCredentialStore memory_;
};

TEST(BrowserSampleIds, OnlyThePagesSampleFormIsPassedOver) {
  const struct {
    const char* id;
    bool sample;
  } cases[] = {{"KVW-2026-1108", true},  {"KVW-0000-0000", true},  {"kvw-2026-1108", false}, {"KVW-2026-11080", false},
               {"KVW-2026-110", false},  {"KVW-2026_1108", false}, {"KVW-20a6-1108", false}, {"KVX-2026-1108", false},
               {"3f0c8c1e-9d2a-4f61-8b7e-2a9c5d0e1f34", false}};
  for (const auto& c : cases) EXPECT_EQ(backup::is_browser_sample_id(c.id), c.sample) << c.id;
}

TEST_F(BrowserImport, BringsInPackagesOnlyWithTheRecordsTheyNeedAndTwiceImportsNothing) {
  BrowserCatalogue browser;
  const std::string first = kv::platform::new_uuid_v4();
  const std::string second = kv::platform::new_uuid_v4();
  browser.add(first, 1);
  browser.add(kSampleId, 2);
  browser.add(second, 3);
  const fs::path zip = write_zip(browser.zip_items());

  ASSERT_EQ(shown(import(zip)), "2");
  auto index = live();
  ASSERT_EQ(index.assets.size(), 2u);
  EXPECT_EQ(index.assets[0].id, second);  // the last imported stands first
  EXPECT_EQ(index.assets[1].id, first);
  for (const auto& asset : index.assets) {
    EXPECT_EQ(asset.origin, "browser-import");
    EXPECT_EQ(asset.seal_status, "sealed-local");
    EXPECT_FALSE(asset.anchor_reference);
    EXPECT_FALSE(asset.source_path);  // not inside an originals folder this computer chose
    EXPECT_EQ(asset.filename.rfind("trip-", 0), 0u);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(root_ / "assets" / asset.id)) files.insert(entry.path().filename());
    EXPECT_EQ(files, (std::set<std::string>{"package.key", "package.kvw"}));
  }
  EXPECT_FALSE(fs::exists(root_ / "assets" / kSampleId));

  // The merge adds the Archive without the folders it had in the browser, its collection and its
  // library; the unused collection stays out.
  const auto merged = std::find_if(index.archives.begin(), index.archives.end(),
                                   [&](const catalogue::Archive& a) { return a.id == browser.index.archives[0].id; });
  ASSERT_NE(merged, index.archives.end());
  EXPECT_FALSE(merged->storage_path);
  EXPECT_FALSE(merged->originals_folder);
  auto has_collection = [&](const std::string& id) {
    return std::any_of(index.collections.begin(), index.collections.end(), [&](const auto& c) { return c.id == id; });
  };
  EXPECT_TRUE(has_collection("col-trips"));
  EXPECT_FALSE(has_collection("col-unused"));
  EXPECT_TRUE(std::any_of(index.libraries.begin(), index.libraries.end(),
                          [&](const auto& l) { return l.id == browser.index.libraries[0].id; }));

  const std::string before = kvtest::read_file(root_ / "index.json");
  EXPECT_EQ(shown(import(zip)), "0");
  EXPECT_EQ(kvtest::read_file(root_ / "index.json"), before);
}

// Ids that fail the id rule, each with a listed package: one harmless path component that no path
// check would stop, the empty id (its folder would be "assets" itself) and one too long. Only the
// valid asset comes in, and no folder is made for the others.
TEST_F(BrowserImport, AssetsWhoseIdsBreakTheIdRuleAreLeftOut) {
  BrowserCatalogue browser;
  const std::string valid = kv::platform::new_uuid_v4();
  browser.add(valid, 1);
  for (const std::string& id : {std::string("not valid!"), std::string(), std::string(200, 'a')}) browser.add(id, 2);

  ASSERT_EQ(shown(import(browser.zip_items())), "1");
  const auto index = live();
  ASSERT_EQ(index.assets.size(), 1u);
  EXPECT_EQ(index.assets[0].id, valid);
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(root_ / "assets")) folders.insert(entry.path().filename());
  EXPECT_EQ(folders, std::set<std::string>{valid});
}

TEST_F(BrowserImport, ReceiptChecksAreMadeOnTheZipsOwnEntriesAndChangeNothing) {
  BrowserCatalogue browser;
  const std::string id = kv::platform::new_uuid_v4();
  browser.add(id, 1);
  const auto entries = browser.entries();
  const std::string package = "assets/" + id + "/package.kvw";
  auto with = [](std::vector<ZipItem> items, ZipItem extra) {
    items.push_back(std::move(extra));
    return items;
  };
  auto listing = [](std::vector<kvtest::Listed> listed, const std::string& kind = "kestrelvault-archive-backup") {
    return stored("receipt.json", kvtest::receipt_text(listed, kind));
  };
  const std::string index_sha = kvxproof::sha256_hex(entries[0].data);

  const struct {
    const char* what;
    std::vector<ZipItem> items;
    std::string error;
  } cases[] = {
      {"no receipt", entries, "This backup is missing its receipt."},
      {"receipt not JSON", with(entries, stored("receipt.json", "{\"kind\":")), "This backup is missing its receipt."},
      {"wrong kind", with(entries, receipt_of(entries, "kestrelvault-other")), "This file is not an Archive backup."},
      {"files not a list", with(entries, stored("receipt.json", R"({"kind":"kestrelvault-archive-backup","files":{}})")),
       "This backup is missing its receipt."},
      {"listed entry missing", with(entries, listing({{"index.json", index_sha}, {"assets/nope/package.kvw", index_sha}})),
       "The backup is missing assets/nope/package.kvw."},
      {"listed folder entry", with(with(entries, stored("assets/" + id + "/", "")), listing({{"assets/" + id + "/", kvxproof::sha256_hex("")}})),
       "The backup is missing assets/" + id + "/."},
      {"bad digest", with(entries, listing({{"index.json", std::string(64, '0')}})),
       "The backup failed its integrity check on index.json."},
      {"index not listed", with(entries, listing({{package, kvxproof::sha256_hex(entries[1].data)}})),
       "This backup is missing its index."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(import(c.items)), "error: " + c.error) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "index.json")) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "assets")) << c.what;
  }

  kvtest::write_file(files_ / "plain.zip", "not a zip at all");
  EXPECT_EQ(shown(import(files_ / "plain.zip")), "error: This file is not an Archive backup.");
  // A digest listed in upper case is the same digest.
  auto upper = entries;
  std::vector<kvtest::Listed> listed;
  for (const auto& item : entries) {
    std::string sha = kvxproof::sha256_hex(item.data);
    for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    listed.push_back({item.name, sha});
  }
  EXPECT_EQ(shown(import(with(upper, listing(listed)))), "1");
}

TEST_F(BrowserImport, ALaterEntryOfTheSameNameReplacesAnEarlierOne) {
  BrowserCatalogue browser;
  browser.add(kv::platform::new_uuid_v4(), 1);
  auto items = browser.entries();
  // The receipt lists the index that comes last; the first copy is garbage.
  items.insert(items.begin(), stored("index.json", "garbage"));
  std::vector<ZipItem> listed(items.begin() + 1, items.end());
  items.push_back(receipt_of(listed));
  EXPECT_EQ(shown(import(items)), "1");
}

TEST_F(BrowserImport, TheFileSizeIsRefusedBeforeAnythingIsRead) {
  for (const auto& [size, error] : std::vector<std::pair<off_t, std::string>>{
           {off_t{1073741824}, "This file is not an Archive backup."},  // read, and found no zip
           {off_t{1073741825}, "This backup is too large to import."}}) {
    const fs::path path = files_ / "sparse.zip";
    kvtest::write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    EXPECT_EQ(shown(import(path)), "error: " + error) << size;
  }
  EXPECT_FALSE(backup::open_browser_backup(files_ / "missing.zip"));
  EXPECT_EQ(backup::open_browser_backup(files_ / "missing.zip").error(), "No such file or directory (os error 2)");
}

TEST_F(BrowserImport, AFifoOrFolderIsNoBackupAndIsNotWaitedOn) {
  const fs::path fifo = files_ / "pipe.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(backup::open_browser_backup(fifo).error(), "This file is not an Archive backup.");
  EXPECT_EQ(backup::open_browser_backup(files_.path()).error(), "This file is not an Archive backup.");
}

// The file dialog may hand over a link: the backup it names is read, while a FIFO behind a link is
// refused at once, as one chosen directly is.
TEST_F(BrowserImport, ABackupChosenThroughALinkIsReadAndALinkedFifoIsNotWaitedOn) {
  BrowserCatalogue browser;
  browser.add(kv::platform::new_uuid_v4(), 1);
  const fs::path linked = files_ / "linked.zip";
  fs::create_symlink(write_zip(browser.zip_items()), linked);
  EXPECT_EQ(shown(import(linked)), "1");

  const fs::path fifo = files_ / "pipe.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, files_ / "pipe-link.zip");
  EXPECT_EQ(backup::open_browser_backup(files_ / "pipe-link.zip").error(), "This file is not an Archive backup.");
}

TEST_F(BrowserImport, TheEntryCountIsCheckedInTheCentralDirectory) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 19999; ++i) items.push_back(stored("f/" + std::to_string(i), ""));
  items.push_back(stored("folder/", ""));  // folder entries count too
  // 20,000 entries are read (and then found to have no receipt).
  EXPECT_EQ(import(items).error(), "This backup is missing its receipt.");
  items.push_back(stored("one-more", ""));
  EXPECT_EQ(import(items).error(), "This backup has too many entries to import.");
}

TEST_F(BrowserImport, WhatEntriesInflateToIsCountedAgainstTheEntryAndTotalLimits) {
  constexpr std::uint64_t kEntry = 64ull << 20;
  ZipItem full = kvtest::deflated_zeros(kEntry);
  ZipItem over = kvtest::deflated_zeros(kEntry + 1);
  full.name = "full.bin";
  over.name = "over.bin";
  EXPECT_EQ(import({full}).error(), "This backup is missing its receipt.");
  EXPECT_EQ(import({full, over}).error(), "The backup entry over.bin is too large.");

  // Sixteen entries of 64 MiB make exactly 1 GiB; one byte more passes the total.
  std::vector<ZipItem> items;
  for (int i = 0; i < 16; ++i) {
    items.push_back(full);
    items.back().name = "part-" + std::to_string(i);
  }
  EXPECT_EQ(import(items).error(), "This backup is missing its receipt.");
  items.push_back(stored("last-byte", "x"));
  EXPECT_EQ(import(items).error(), "This backup is too large to import.");
}

TEST_F(BrowserImport, NamesThatLeadOutOfTheRootAreOnlyEverLookedUp) {
  BrowserCatalogue browser;
  const std::string id = kv::platform::new_uuid_v4();
  browser.add(id, 1);
  browser.add("../../escaped", 2);  // no valid id: never a folder
  auto items = browser.entries();
  items.push_back(stored("../evil.txt", "evil"));
  items.push_back(stored("/abs/evil.txt", "evil"));
  items.push_back(stored("assets/../../outside/package.kvw", "evil"));
  items.push_back(receipt_of(items));

  ASSERT_EQ(shown(import(items)), "1");
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    written.push_back(fs::relative(entry.path(), dir_.path()).string());
  }
  std::sort(written.begin(), written.end());
  const std::string folder = "root/assets/" + id;
  EXPECT_EQ(written, (std::vector<std::string>{"root", "root/assets", folder, folder + "/package.key",
                                               folder + "/package.kvw", "root/index.json"}));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "outside"));
}

}  // namespace
