// Choosing the Archive root, an Archive's originals folder and a storage location in the folder
// dialog.
#include "archive/folder_choice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../catalogue/mount_namespace.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"

namespace kv::archive {
namespace {

namespace fs = std::filesystem;
using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

// Tests compare these sentences word for word, so a change of wording has to be made in both
// places.
constexpr const char* kDedicated =
    "Choose a dedicated folder for the Archive, not your home folder or the top of the disk.";
constexpr const char* kNotInLibrary = "The Archive is not in this library.";

// A dialog answer has three outcomes: an error string when it fails, an empty optional when it is
// cancelled and a list of paths when something is picked. A cancel therefore counts as success.
platform::PathsAnswer chose(const fs::path& folder) { return std::optional<std::vector<fs::path>>({folder}); }
platform::PathsAnswer cancelled() { return std::optional<std::vector<fs::path>>(); }

// An app data folder, a home folder and folders to choose from, with scripted dialogs.
struct ChoiceFixture {
  // Declared first because the paths below are built from it and members are initialised in
  // declaration order; likewise script must come before dialogs.
  TempDir temp;
  fs::path app_data = temp / "appdata";
  fs::path home = temp / "home";
  fs::path location_file = app_data / catalogue::kArchiveLocationFileName;
  platform::ScriptedDialogs script;
  platform::Dialogs dialogs = script.dialogs();
  catalogue::ReadAllowList allow;

  ChoiceFixture() { fs::create_directories(home); }

  platform::Places places() { return platform::Places({app_data, std::nullopt, home}); }

  // Runs `body` with a FolderChoice whose dialog answers `answer`.
  template <class Body>
  auto with_answer(platform::PathsAnswer answer, Body body) {
    // One answer is queued per call, so body should open one dialog. Steps that expect no dialog
    // call the task directly instead.
    script.open_answers.push_back(std::move(answer));
    platform::Places fresh = places();
    return body(FolderChoice{dialogs, allow, fresh});
  }

  tl::expected<std::optional<std::string>, std::string> choose_root(const fs::path& folder) {
    return with_answer(chose(folder), [](const FolderChoice& choice) { return choose_archive_folder_task(choice); });
  }

  // A failed lookup marks the test as failed but does not stop it: the caller gets an empty Root.
  // The error text is read only on failure, since gtest evaluates a streamed message only then.
  catalogue::Root root() {
    platform::Places fresh = places();
    auto root = catalogue::archive_root(fresh);
    EXPECT_TRUE(root) << root.error();
    return root ? *root : catalogue::Root{};
  }
};

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info;
}

TEST(ArchiveRootChoice, AnEmptyFolderBecomesTheRootWithTheDefaultCatalogue) {
  ChoiceFixture f;
  platform::Places before = f.places();
  EXPECT_EQ(archive_location_task(before), (f.app_data / "archive").string());

  fs::create_directories(f.temp / "real" / "Archive");
  fs::create_directory_symlink(f.temp / "real", f.temp / "link");
  // The chosen path runs through a symlink: link/Archive and real/Archive are one folder. The
  // stored text must keep link while index.json turns up under real, so resolving the path before
  // storing it would fail here.
  const fs::path as_chosen = f.temp / "link" / "Archive";
  auto chosen = f.choose_root(as_chosen);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, std::optional<std::string>(as_chosen.string()));
  EXPECT_EQ(read_file(f.location_file), as_chosen.string()) << "the dialog's spelling, no line end";

  ASSERT_EQ(f.script.opened.size(), 1u);
  EXPECT_EQ(f.script.opened[0].title, "Choose an Archive folder");
  EXPECT_TRUE(f.script.opened[0].folder);

  platform::Places after = f.places();
  EXPECT_EQ(archive_location_task(after), as_chosen.string());
  auto index = catalogue::load_index(f.root());
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->archives.size(), 1u);
  EXPECT_EQ(index->archives[0].name, "Welcome");
  EXPECT_TRUE(fs::is_regular_file(f.temp / "real" / "Archive" / "index.json"));
}

TEST(ArchiveRootChoice, AFolderWithACatalogueIsUsedAsItIsAndTheOldRootStays) {
  ChoiceFixture f;
  fs::path earlier = f.temp / "earlier";
  auto missing = f.choose_root(earlier);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  fs::create_directories(earlier);
  ASSERT_TRUE(f.choose_root(earlier));
  // A new catalogue names its first Archive Welcome, so the name Kept tells this catalogue from
  // one made afresh.
  kvtest::change_catalogue(f.root(), [](catalogue::ArchiveIndex& index) { index.archives[0].name = "Kept"; });
  const std::string earlier_bytes = read_file(earlier / "index.json");

  fs::path next = f.temp / "next";
  fs::create_directories(next);
  ASSERT_TRUE(f.choose_root(next));
  ASSERT_TRUE(f.choose_root(earlier));
  // Taken after one full switch away and back, so the second round trip is compared with a settled
  // file. A replacement by rename would change the inode, and a write in place would change the
  // modification time, so both are checked.
  const auto before = stat_of(earlier / "index.json");
  ASSERT_TRUE(f.choose_root(next));
  ASSERT_TRUE(f.choose_root(earlier));
  const auto after = stat_of(earlier / "index.json");
  EXPECT_EQ(read_file(earlier / "index.json"), earlier_bytes);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a catalogue that needs no repair was rewritten";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_TRUE(fs::is_regular_file(next / "index.json")) << "the other root keeps its catalogue";
}

TEST(ArchiveRootChoice, CancelAndDialogFailuresChangeNothing) {
  ChoiceFixture f;
  auto none = f.with_answer(cancelled(), [](const FolderChoice& c) { return choose_archive_folder_task(c); });
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  auto failed = f.with_answer(tl::make_unexpected(std::string("the portal went away")),
                              [](const FolderChoice& c) { return choose_archive_folder_task(c); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the portal went away");
  EXPECT_FALSE(fs::exists(f.location_file));
}

// Refused folders (the top of the disk, a mount point, the home folder and above it, a read-only
// volume) leave archive-location.txt, locations.json and index.json byte for byte, as the Archive
// root and as an originals folder alike; a folder below home is fine.
TEST(ArchiveRootChoice, OnlyADedicatedWritableFolderIsAccepted) {
  ChoiceFixture f;
  fs::path previous = f.temp / "previous";
  fs::create_directories(previous);
  ASSERT_TRUE(f.choose_root(previous));
  // Setting an interval puts content into locations.json, so the later comparison has something to
  // protect.
  ASSERT_TRUE(catalogue::set_scan_interval(f.app_data, 12));
  const std::string location_before = read_file(f.location_file);
  const std::string locations_before = read_file(f.app_data / catalogue::kLocationsFileName);
  const catalogue::Root root = f.root();
  const std::string archive_id = catalogue::load_index(root)->archives.at(0).id;
  const std::string index_before = read_file(root / catalogue::kIndexFileName);

  // The body reports through its return value: the text of the first mismatch, or an empty string
  // when all is well, which comes back as result.failure.
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    fs::path disk = f.temp / "disk";
    if (auto failed = kvtest::mount_tmpfs(disk, "size=64k"); !failed.empty()) return failed;
    // The folder has to be made before the remount, because nothing can be created on the volume
    // afterwards.
    fs::create_directories(disk / "Archive");
    if (auto failed = kvtest::remount_read_only(disk, "size=64k"); !failed.empty()) return failed;
    // The disk entry is both a mount point and read-only yet expects the dedicated-folder
    // sentence, so that check comes first. Its Archive subfolder is no mount point, which lets it
    // reach the read-only check. The temp folder is listed as the parent of home.
    const std::vector<std::pair<fs::path, std::string>> refused = {
        {"/", kDedicated},
        {disk, kDedicated},
        {f.home, kDedicated},
        {f.temp.path(), kDedicated},
        {disk / "Archive",
         "This drive is read-only, so a sealed package cannot be saved there. Choose a folder on this PC that you can "
         "save to."},
    };
    for (const auto& [folder, sentence] : refused) {
      auto chosen = f.choose_root(folder);
      if (chosen) return "accepted " + folder.string();
      if (chosen.error() != sentence) return folder.string() + ": " + chosen.error();
      auto originals = set_originals_folder(root, archive_id, folder, f.home);
      if (originals || originals.error() != sentence) return "originals folder " + folder.string();
      if (read_file(f.location_file) != location_before) return "archive-location.txt changed for " + folder.string();
      if (read_file(f.app_data / catalogue::kLocationsFileName) != locations_before) return "locations.json changed";
      if (read_file(root / catalogue::kIndexFileName) != index_before) return "index.json changed";
    }
    fs::create_directories(f.home / "Pictures" / "Archive");
    // Comes last because an accepted choice rewrites the location file that the loop compares.
    auto below_home = f.choose_root(f.home / "Pictures" / "Archive");
    if (!below_home) return "a folder below home: " + below_home.error();
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// A process killed while it writes the choice leaves the previous or the new file whole.
TEST(ArchiveRootChoice, AKilledWriterLeavesTheOldOrTheNewChoice) {
  TempDir temp;
  const fs::path app_data = temp / "appdata";
  const fs::path file = app_data / catalogue::kArchiveLocationFileName;
  // Both paths have the same length, so a cut write shows up as a wrong size and a mixture of the
  // two as wrong content. A name of 3000 characters is longer than Linux file systems commonly
  // allow, which works here only because remember_archive_root stores the text without needing the
  // folder.
  const std::string first = (temp / std::string(3000, 'a')).string();
  const std::string second = (temp / std::string(3000, 'b')).string();
  ASSERT_TRUE(remember_archive_root(app_data, first));
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, which also keeps it from returning into the test runner
      // and running later tests a second time.
      for (int i = 0;; ++i) (void)remember_archive_root(app_data, i % 2 ? first : second);
    }
    // The delay grows each round, from 500 microseconds in round 0 to 500 + 19 * 150 = 3350 in the
    // last, so the kill can land at different points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 150));
    ::kill(child, SIGKILL);
    // Once the child has been reaped it can write no more, so the file is stable when it is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string left = read_file(file);
    ASSERT_TRUE(left == first || left == second) << "round " << round << ": " << left.size() << " bytes";
  }
}

TEST(OriginalsFolder, IsSetAsChosenClearedAndAnUnchangedArchiveAnswersACancel) {
  ChoiceFixture f;
  fs::create_directories(f.home / "Originals");
  // The extra dot gives the folder two spellings: the record keeps the text as chosen, while the
  // allow list holds the canonical path, which ends in home/Originals.
  const fs::path as_chosen = f.home / "." / "Originals";
  const std::string archive_id = [&] {
    auto index = catalogue::load_index(f.root());
    return index ? index->archives.at(0).id : std::string();
  }();

  auto set = f.with_answer(chose(as_chosen),
                           [&](const FolderChoice& c) { return set_archive_originals_folder_task(c, archive_id, false); });
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->originals_folder, std::optional<std::string>(as_chosen.string()));
  EXPECT_EQ(f.script.opened.back().title, "Originals stay in this folder");
  EXPECT_TRUE(f.allow.paths.contains(fs::canonical(as_chosen)));
  auto stored = catalogue::load_index(f.root());
  EXPECT_EQ(stored->archives.at(0), *set);

  // Unlike the root choice, a cancel here does not answer with nothing: it returns the Archive as
  // stored, still with the folder set above.
  auto unchanged = f.with_answer(cancelled(), [&](const FolderChoice& c) {
    return set_archive_originals_folder_task(c, archive_id, false);
  });
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(*unchanged, *set);

  const std::size_t dialogs_before = f.script.opened.size();
  // The second pass clears a folder that is already clear, which must succeed too. No dialog
  // answer is queued for either pass.
  for (int twice = 0; twice < 2; ++twice) {
    platform::Places places = f.places();
    auto cleared = set_archive_originals_folder_task(FolderChoice{f.dialogs, f.allow, places}, archive_id, true);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(cleared->originals_folder, std::nullopt);
  }
  EXPECT_EQ(f.script.opened.size(), dialogs_before) << "clearing shows no dialog";
}

TEST(OriginalsFolder, MalformedAndUnknownIdsAreNotInTheLibrary) {
  ChoiceFixture f;
  fs::create_directories(f.home / "Originals");
  // The catalogue is loaded once before its bytes are taken, so anything a first load writes is
  // not mistaken for a change made by the calls below.
  const std::string before = [&] {
    (void)catalogue::load_index(f.root());
    return read_file(f.root() / catalogue::kIndexFileName);
  }();
  // A malformed id, such as one with a slash, gets the same sentence as an id that no Archive has,
  // both when setting and when clearing.
  for (const std::string& id : {std::string(65, 'a'), std::string("a/b"), std::string(""), std::string("unknown")}) {
    for (bool clear : {false, true}) {
      platform::Places places = f.places();
      auto answer = clear ? set_archive_originals_folder_task(FolderChoice{f.dialogs, f.allow, places}, id, true)
                          : f.with_answer(chose(f.home / "Originals"), [&](const FolderChoice& c) {
                              return set_archive_originals_folder_task(c, id, false);
                            });
      ASSERT_FALSE(answer) << id;
      EXPECT_EQ(answer.error(), kNotInLibrary) << id;
    }
    // A cancel does not hide a bad id: there is no Archive to hand back, so the answer is the
    // error and not an unchanged record.
    auto cancelled_answer = f.with_answer(cancelled(), [&](const FolderChoice& c) {
      return set_archive_originals_folder_task(c, id, false);
    });
    ASSERT_FALSE(cancelled_answer);
    EXPECT_EQ(cancelled_answer.error(), kNotInLibrary);
  }
  EXPECT_EQ(read_file(f.root() / catalogue::kIndexFileName), before);
}

TEST(StorageLocationChoice, TheChosenFolderIsRegisteredAndACancelAnswersNothing) {
  ChoiceFixture f;
  auto none = f.with_answer(cancelled(), [](const FolderChoice& c) { return add_storage_location_task(c); });
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(fs::exists(f.app_data / catalogue::kLocationsFileName));

  fs::create_directories(f.temp / "Drive" / "Packages");
  auto added = f.with_answer(chose(f.temp / "Drive" / "Packages"),
                             [](const FolderChoice& c) { return add_storage_location_task(c); });
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(*added);
  // The label comes from the last part of the path: Drive/Packages becomes Packages.
  EXPECT_EQ((*added)->location.label, "Packages");
  EXPECT_EQ(f.script.opened.back().title, "Choose a drive or folder for Archive packages");
  EXPECT_TRUE(f.allow.paths.contains(fs::canonical(f.temp / "Drive" / "Packages")));

  // Storage locations refuse the home folder with the same sentence as the Archive root does.
  auto home = f.with_answer(chose(f.home), [](const FolderChoice& c) { return add_storage_location_task(c); });
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error(), kDedicated);
}

}  // namespace
}  // namespace kv::archive
