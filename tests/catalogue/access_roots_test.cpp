// The read roots and the multi-file dialog that chooses files to seal.
#include <gtest/gtest.h>

#include "catalogue/access_roots.h"
#include "catalogue/locations.h"
#include "catalogue/store.h"
#include "platform/folders.h"
#include "support/catalogue_fixtures.h"
#include "support/environment.h"
#include "support/machine_test.h"
#include "support/temp_dir.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;
using kvtest::write_file;

// Builds one location object for locations.json without a volumeName. The id and path go in
// unescaped, so neither may hold a quote or a backslash, or the JSON would break.
std::string location_json(const std::string& id, const fs::path& path) {
  return R"({"id": ")" + id + R"(", "label": "l", "path": ")" + path.string() + R"(", "addedAt": "t"})";
}

// A machine with its app data folder and home folder inside one temporary folder.
class ReadRootsTest : public kvtest::MachineTest {
 protected:
  // Uses the same folder name as the platform code, so the file written by write_locations is the
  // one read_roots looks for.
  fs::path app_data = dir / "appdata" / platform::kAppIdentifier;

  void SetUp() override { fs::create_directories(home / "Pictures"); }

  // Returns the resolved path, because the expected lists are compared exactly with what
  // read_roots gives back, and a link above the temporary folder would otherwise make them differ.
  fs::path folder(const std::string& name) {
    fs::create_directories(dir / name);
    return fs::canonical(dir / name);
  }

  // Numbers the ids by position (loc-0, loc-1) and keeps the given order, which the order of the
  // roots depends on. Paths are written as given, so a missing folder or "/" can be listed too.
  void write_locations(const std::vector<fs::path>& paths) {
    std::string entries;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      entries += (i ? ", " : "") + location_json("loc-" + std::to_string(i), paths[i]);
    }
    write_file(app_data / kLocationsFileName, R"({"locations": [)" + entries + "]}");
  }

  // The default catalogue of the Archive root with one Archive per (originals, storage) pair.
  void write_archives(const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>& folders) {
    // The model must be copied before the clear, since it comes from the list being emptied. Ids
    // follow the size of the list before each push: archive-0, archive-1 and so on.
    kvtest::change_catalogue(kvtest::current_root(), [&](ArchiveIndex& index) {
      Archive model = index.archives.front();
      index.archives.clear();
      for (const auto& [originals, storage] : folders) {
        Archive archive = model;
        archive.id = "archive-" + std::to_string(index.archives.size());
        archive.originals_folder = originals;
        archive.storage_path = storage;
        index.archives.push_back(archive);
      }
    });
  }
};

// Ten folders are named here, four locations and six in Archives, and four of them survive behind
// the root folder. Within an Archive the originals folder comes before the storage folder.
TEST_F(ReadRootsTest, TakeTheArchiveRootThenLocationsThenEachArchivesFolders) {
  fs::path store = folder("store");
  fs::path originals = folder("originals");
  fs::path storage = folder("storage");
  // Only store remains of these four: the others are the top of the disk, the home folder and a
  // folder that was never made.
  write_locations({store, "/", home, dir / "unplugged"});
  write_archives({{originals.string(), storage.string()},
                  {"/", std::nullopt},
                  {std::nullopt, home.string()},
                  {dir.path().string(), std::nullopt},
                  {(home / "Pictures").string(), std::nullopt}});

  const Root root = kvtest::current_root();
  auto roots = read_roots(root);
  ASSERT_TRUE(roots) << roots.error();
  // Whatever names the top of the disk, the home folder or a folder above it is left out; so is
  // a folder that is not there.
  EXPECT_EQ(*roots, (std::vector<fs::path>{root.folder, store, originals, storage, fs::canonical(home / "Pictures")}));
}

// Breaks one source at a time and expects the other to still give its folders, with success rather
// than an error as the answer.
TEST_F(ReadRootsTest, AnUnreadableSourceLeavesOnlyItsOwnFoldersOut) {
  fs::path store = folder("store");
  fs::path originals = folder("originals");
  // The location object itself is complete and only the closing "]}" is missing, so this also
  // shows that nothing is salvaged from a broken file.
  write_file(app_data / kLocationsFileName, R"({"locations": [)" + location_json("a", store));  // cut short
  write_archives({{originals.string(), std::nullopt}});
  const Root root = kvtest::current_root();
  auto roots = read_roots(root);
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(*roots, (std::vector<fs::path>{root.folder, originals}));

  write_locations({store});
  // Now the locations are whole and the index is broken: originals drops out, while the root
  // folder stays because it does not come from the index.
  write_file(root / kIndexFileName, "not json");
  roots = read_roots(root);
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(*roots, (std::vector<fs::path>{root.folder, store}));
}

// Without an app data folder there is no root to read from: the command answers the root's error.
TEST(ReadRoots, FailWhenThereIsNoAppDataFolder) {
  // Declared before places, so the changed environment is in force while places is made and used.
  kvtest::Environment environment{{"APPDATA", nullptr}, {"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}};
  platform::Places places;
  auto root = archive_root(places);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), platform::kNoAppDataFolder);
}

TEST(SelectMediaMany, ReturnsTheChosenPathsAsGivenAndAdmitsEach) {
  TempDir dir;
  // Three awkward choices: one out of sorted order, one with ".." in it, and one whose name holds
  // the byte FF, which is not valid UTF-8.
  const std::vector<fs::path> chosen = {dir / "b.mov", dir / "sub" / ".." / "a.jpg", dir / "c-\xff.txt"};
  for (const auto& path : chosen) write_file(path, "x");

  platform::ScriptedDialogs script;
  // Answers are used up in order: a cancelled dialog, three files, then an error. The fourth call
  // below finds none left.
  script.open_answers.push_back(std::optional<std::vector<fs::path>>());
  script.open_answers.push_back(std::optional<std::vector<fs::path>>(chosen));
  script.open_answers.push_back(tl::make_unexpected(std::string("URL is not a valid path")));
  const platform::Dialogs dialogs = script.dialogs();
  ReadAllowList allow;

  // Cancelling is a success with an empty list, not an error.
  auto cancelled = select_media_many_task(dialogs, allow);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->empty());

  auto three = select_media_many_task(dialogs, allow);
  ASSERT_TRUE(three) << three.error();
  // The strings keep the dialog's order and the ".." spelling, but the byte FF becomes the three
  // bytes of U+FFFD, so this text no longer names the file on disk.
  EXPECT_EQ(*three, (std::vector<std::string>{(dir / "b.mov").string(), (dir / "sub" / ".." / "a.jpg").string(),
                                              (dir / "c-\xEF\xBF\xBD.txt").string()}));
  // The allow list instead holds resolved paths with the raw byte FF, so the real file can still
  // be matched.
  EXPECT_EQ(allow.paths, (std::set<fs::path>{fs::canonical(dir / "a.jpg"), fs::canonical(dir / "b.mov"),
                                             fs::canonical(dir / "c-\xff.txt")}));

  auto failed = select_media_many_task(dialogs, allow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "URL is not a valid path");
  // With no scripted answer left, the dialog reports its closed channel.
  auto closed = select_media_many_task(dialogs, allow);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), platform::kDialogChannelClosed);

  // All four calls asked for a dialog, including the cancelled and failed ones, and with no file
  // filter.
  ASSERT_EQ(script.opened.size(), 4u);
  for (const auto& request : script.opened) {
    EXPECT_EQ(request.title, kChooseFilesToSealTitle);
    EXPECT_TRUE(request.multiple);
    EXPECT_FALSE(request.folder);
    EXPECT_TRUE(request.filters.empty());
  }
}

}  // namespace
}  // namespace kv::catalogue
