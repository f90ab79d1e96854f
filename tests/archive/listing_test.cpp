/*
 * Exercises the housekeeping around an Archive on disk: which preview copies and unfinished files
 * may be deleted, and when index.json is parsed again or left alone. The cleanup tests fill
 * temporary folders with the program's own files and look-alikes of the user's, make one call and
 * compare what is left. Unfinished files are recognised by their name pattern, finished preview
 * copies by the catalogue's records. The loading test keeps one catalogue across calls and changes
 * index.json between them.
 */
#include "archive/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/leftovers.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

namespace {

// Both have the form of an asset id, but only the first gets a catalogue record, so the form of a
// folder name alone can be shown not to condemn its contents.
constexpr const char* kAssetId = "0f8b3c1e-5d2a-4e7b-9c1f-2a3b4c5d6e7f";
constexpr const char* kOtherId = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

struct ArchiveFolders {
  TempDir temp;
  kv::catalogue::Root root{temp / "archive", temp / "appdata", std::nullopt};
  ArchiveFolders() {
    fs::create_directories(root.folder);
    fs::create_directories(root.app_data);
  }
};

kv::catalogue::ArchiveIndex index_with_asset(const std::string& id, const std::string& filename) {
  kv::catalogue::ArchiveIndex index = kv::catalogue::default_catalogue();
  kv::catalogue::Asset asset;
  asset.id = id;
  asset.filename = filename;
  asset.archive_id = index.archives.front().id;
  asset.collection_id = index.archives.front().collection_id;
  index.assets.push_back(asset);
  return index;
}

// Sorted because directory iteration has no fixed order. A missing folder gives the same empty
// list as an empty one, so where the difference matters the tests ask fs::exists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The Archive root may be a folder of the user's own: only what the program put into the preview
// caches goes, the user's files and folders there stay.
TEST(PreviewCaches, OnlyTheProgramsOwnCopiesAreRemoved) {
  ArchiveFolders f;
  for (const char* cache : {"preview", ".preview"}) {
    SCOPED_TRACE(cache);
    const fs::path preview = f.root / cache;
    // A finished copy goes when its folder is the asset's id and the file has the recorded name.
    // So beach.jpg goes here but stays under Holiday, and a partial file goes here but stays under
    // 2024, which is no asset id.
    write_file(preview / kAssetId / "beach.jpg", "copy");
    write_file(preview / kAssetId / ".beach.jpg.0123456789abcdef.partial", "half");
    write_file(preview / kOtherId / "notes.txt", "the user's");
    write_file(preview / "Holiday" / "beach.jpg", "the user's");
    write_file(preview / "2024" / ".x.0123456789abcdef.partial", "the user's folder");
    write_file(preview / "readme.txt", "the user's");
    fs::create_directories(preview / "0f8b3c1e-5d2a-4e7b-9c1f-2a3b4c5d6e70");  // an empty one of ours

    const auto index = index_with_asset(kAssetId, "beach.jpg");
    kv::archive::clear_preview_caches(f.root, &index);

    EXPECT_EQ(names_in(preview), (std::vector<std::string>{kOtherId, "2024", "Holiday", "readme.txt"}));
    EXPECT_EQ(read_file(preview / kOtherId / "notes.txt"), "the user's");
    EXPECT_EQ(read_file(preview / "Holiday" / "beach.jpg"), "the user's");
    EXPECT_TRUE(fs::exists(preview / "2024" / ".x.0123456789abcdef.partial"));
  }
}

TEST(PreviewCaches, WithoutTheCatalogueOnlyPartialFilesGoAndEmptyCachesVanish) {
  ArchiveFolders f;
  write_file(f.root / "preview" / kAssetId / "beach.jpg", "copy");
  write_file(f.root / "preview" / kAssetId / ".beach.jpg.0123456789abcdef.partial", "half");
  write_file(f.root / ".preview" / kAssetId / ".beach.jpg.0123456789abcdef.partial", "half");
  // With no catalogue there is no recorded name to match, so beach.jpg has to stay. Under .preview
  // the partial file was all there was, so its asset folder and then the cache itself go too.
  kv::archive::clear_preview_caches(f.root, nullptr);
  EXPECT_EQ(names_in(f.root / "preview" / kAssetId), (std::vector<std::string>{"beach.jpg"}));
  EXPECT_FALSE(fs::exists(f.root / ".preview"));
}

TEST(Leftovers, KilledWritesAndAbandonedExportFoldersGoWhatIsInUseOrTheUsersStays) {
  ArchiveFolders f;
  const fs::path temporary = f.temp / "local" / "temporary";
  // Kept in scope until the checks are done, so the folder counts as in use. The abandoned one has
  // the same prefix but is a plain directory that nothing holds.
  auto live = kv::platform::PrivateTemporaryFolder::create(temporary, "kvw-send-");
  ASSERT_TRUE(live) << live.error();
  fs::create_directories(temporary / "kvw-send-abandoned");
  write_file(temporary / "kvw-send-abandoned" / "kvw-x-send.bin", "plain original");
  fs::create_directories(temporary / "someone-elses");

  const std::string uuid = "8e1f0c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2b";
  write_file(f.root.app_data / (".locations.json." + uuid + ".tmp"), "cut");
  write_file(f.root.app_data / "locations.json", "{}");
  write_file(f.root.folder / (".index.json." + uuid + ".tmp"), "cut");
  write_file(f.root.folder / "notes.partial", "the user's");
  write_file(f.root.folder / ".notes.tmp", "the user's");
  const fs::path package = f.root.folder / "assets" / kAssetId;
  write_file(package / ".original.kvxproof.0123456789abcdef.partial", "cut");
  write_file(package / "original.kvxproof", "sealed");
  // Kept although no record names it: the cleanup does not treat an unknown package as a leftover.
  write_file(f.root.folder / "assets" / kOtherId / "package.kvw", "no record names it");

  kv::archive::remove_leftovers(f.root, temporary);

  EXPECT_EQ(names_in(temporary), (std::vector<std::string>{live->path().filename(), "someone-elses"}));
  // The test never writes catalogue.lock, so it appears during the cleanup call and is left in
  // place.
  EXPECT_EQ(names_in(f.root.app_data), (std::vector<std::string>{"catalogue.lock", "locations.json"}));
  EXPECT_TRUE(fs::exists(f.root.folder / "notes.partial"));
  EXPECT_TRUE(fs::exists(f.root.folder / ".notes.tmp"));
  EXPECT_FALSE(fs::exists(f.root.folder / (".index.json." + uuid + ".tmp")));
  EXPECT_EQ(names_in(package), (std::vector<std::string>{"original.kvxproof"}));
  EXPECT_EQ(read_file(f.root.folder / "assets" / kOtherId / "package.kvw"), "no record names it");
}

TEST(Leftovers, NamesOfTheProgramsOwnMaking) {
  // The pattern is a leading dot, the file name, a dot, 16 lowercase hex digits and .partial.
  // Without the leading dot, with capitals or without the digits, the file is not taken for the
  // program's.
  EXPECT_TRUE(kv::archive::is_own_partial_name(".a.jpg.0123456789abcdef.partial"));
  EXPECT_FALSE(kv::archive::is_own_partial_name("a.jpg.0123456789abcdef.partial"));
  EXPECT_FALSE(kv::archive::is_own_partial_name(".a.jpg.0123456789ABCDEF.partial"));
  EXPECT_FALSE(kv::archive::is_own_partial_name(".a.jpg.partial"));
  // Temporary files carry a UUID instead of the 16 digits, which is why .notes.tmp survives the
  // cleanup above.
  EXPECT_TRUE(kv::archive::is_own_temporary_name(".index.json.8e1f0c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2b.tmp"));
  EXPECT_FALSE(kv::archive::is_own_temporary_name(".index.json.tmp"));
  EXPECT_FALSE(kv::archive::is_own_temporary_name("index.json.8e1f0c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2b.tmp"));
}

// A large catalogue lists as it is stored: nothing changes, nothing is rewritten.
TEST(Listing, AFewThousandAssetsListUnchangedWithoutARewrite) {
  ArchiveFolders f;
  kv::catalogue::ArchiveIndex index = kv::catalogue::default_catalogue();
  index.archives.front().name = "Family";  // no welcome Archive, so no sample is sealed
  for (int i = 0; i < 3000; ++i) {
    char id[37];
    // The id has 8 + 4 + 4 + 4 + 12 digits and 4 hyphens, 36 characters, plus the closing null,
    // hence 37. For i = 10 it is 0000000a-0000-4000-8000-00000000000a.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
    kv::catalogue::Asset asset;
    asset.id = id;
    asset.filename = "photo-" + std::to_string(i) + ".jpg";
    asset.archive_id = index.archives.front().id;
    asset.collection_id = index.archives.front().collection_id;
    asset.sha256 = std::string(64, 'a');
    asset.sealed_at = "2024-05-01T09:03:07.045Z";
    asset.seal_status = "sealed-local";
    index.assets.push_back(asset);
  }
  ASSERT_TRUE(kv::catalogue::write_index(f.root, index));
  const std::string stored = read_file(f.root / "index.json");
  // The time is kept as well as the bytes, because a rewrite with identical content would pass a
  // comparison of bytes alone.
  const auto written_at = fs::last_write_time(f.root / "index.json");

  kv::platform::InMemoryCredentialStore memory;
  const kv::vault::SealServices services{memory.store(), {}, {}};
  auto listed = kv::archive::list_local_archive_task(services, f.root);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(kv::catalogue::serialize_index(listed->index), stored);
  EXPECT_EQ(read_file(f.root / "index.json"), stored);
  EXPECT_EQ(fs::last_write_time(f.root / "index.json"), written_at);
}

// The listing loads the catalogue three times; a load keeps the catalogue it has only when
// index.json is still the version that catalogue was parsed from, even when a rewrite keeps its size,
// its folder entry and (within one clock tick) its times.
TEST(Listing, ALoadParsesAgainWhateverChangedIndexJson) {
  ArchiveFolders f;
  kv::catalogue::ArchiveIndex index = index_with_asset(kAssetId, "a.jpg");
  ASSERT_TRUE(kv::catalogue::write_index(f.root, index));
  kv::catalogue::LoadedIndex loaded;
  ASSERT_TRUE(kv::catalogue::load_index(f.root, loaded));
  EXPECT_EQ(loaded.index, *kv::catalogue::load_index(f.root));
  ASSERT_TRUE(loaded.stamp);

  // Same size, same folder entry, other content.
  index.assets[0].filename = "b.jpg";
  write_file(f.root / "index.json", kv::catalogue::serialize_index(index));
  ASSERT_TRUE(kv::catalogue::load_index(f.root, loaded));
  EXPECT_EQ(loaded.index.assets.at(0).filename, "b.jpg");

  // A file that needed a repair is written back; the next load reads what was written.
  index.libraries.clear();
  write_file(f.root / "index.json", kv::catalogue::serialize_index(index));
  ASSERT_TRUE(kv::catalogue::load_index(f.root, loaded));
  ASSERT_TRUE(loaded.stamp);
  ASSERT_EQ(loaded.index.libraries.size(), 1u);
  const std::string home_id = loaded.index.libraries[0].id;
  // An unchanged home_id shows that the repair was kept: a load that had to repair again could
  // give the library another id.
  ASSERT_TRUE(kv::catalogue::load_index(f.root, loaded));
  EXPECT_EQ(loaded.index.libraries.at(0).id, home_id);
  EXPECT_TRUE(loaded.stamp);

  // A failed load leaves what was loaded before.
  write_file(f.root / "index.json", "{");
  // A lone brace is not valid JSON, so the parse fails. The caller's catalogue may be replaced
  // only once a load has succeeded, or a usable one would be lost.
  EXPECT_FALSE(kv::catalogue::load_index(f.root, loaded));
  EXPECT_EQ(loaded.index.libraries.at(0).id, home_id);
}
