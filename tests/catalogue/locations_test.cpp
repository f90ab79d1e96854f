// Storage locations: reading and writing locations.json, the dedicated-folder rule, registering,
// renaming and removing locations, and the scan interval.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/mount.h>

#include <set>
#include <thread>

#include "catalogue/drives.h"
#include "catalogue/locations.h"
#include "catalogue/store.h"
#include "mount_namespace.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;
using kvtest::write_file;

// The defaults are version 1, a scan interval of 6 hours and no locations.
TEST(Locations, MissingFileOrAFolderInItsPlaceGivesTheDefaultsAndWritesNothing) {
  TempDir app_data;
  auto missing = load_locations(app_data.path());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, (LocationFile{1, 6, {}}));
  EXPECT_FALSE(fs::exists(app_data / kLocationsFileName));

  // A folder under the file's name cannot be read as a file, yet it is treated like a missing file
  // and not as a failure.
  fs::create_directory(app_data / kLocationsFileName);
  auto folder = load_locations(app_data.path());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, (LocationFile{1, 6, {}}));
}

// The version comes last and the keys of the first location are shuffled, so nothing may depend on
// order. The unknown keys hold nested values, which must be skipped whole.
TEST(Locations, ReadsKeysInAnyOrderKeepsTheVersionAndSkipsUnknownKeys) {
  TempDir app_data;
  write_file(app_data / kLocationsFileName, R"({
  "locations": [
    {
      "addedAt": "2024-05-01T09:03:07.045Z",
      "path": "/media/ann/USB/Archive packages",
      "label": "Archive \"packages\"",
      "volumeName": "/media/ann/USB",
      "id": "0b6c1f0e-8d4a-4c43-9a8e-5f1d2c3b4a59",
      "colour": {"deep": [1, 2.5e3, null, true, "x"]}
    },
    {
      "id": "5d2e7c1a-3b4f-4e6a-8c9d-0a1b2c3d4e5f",
      "label": "Pictures",
      "path": "/home/ann/Pictures",
      "volumeName": null,
      "addedAt": "2024-06-02T10:00:00.000Z"
    }
  ],
  "future": {},
  "scanIntervalHours": 4294967295,
  "version": 7
})");
  auto file = load_locations(app_data.path());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->version, 7);
  // This is the largest 32-bit value. Loading keeps it as it is, although set_scan_interval
  // refuses anything above 168.
  EXPECT_EQ(file->scan_interval_hours, 4294967295u);
  ASSERT_EQ(file->locations.size(), 2u);
  EXPECT_EQ(file->locations[0], (StorageLocation{"0b6c1f0e-8d4a-4c43-9a8e-5f1d2c3b4a59", "Archive \"packages\"",
                                                 "/media/ann/USB/Archive packages", "/media/ann/USB",
                                                 "2024-05-01T09:03:07.045Z"}));
  EXPECT_EQ(file->locations[1].path, "/home/ann/Pictures");
  EXPECT_EQ(file->locations[1].volume_name, std::nullopt) << "null reads as absent";
}

// Compares the whole message including its position, so the reader must count lines and columns
// exactly. In {"version": 256} the last digit is character 15, which is the column reported.
TEST(Locations, RefusesFilesThatAreNotALocationFileWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  // This head is 41 characters long. Adding "path": 7 puts the 7 in column 50, and "path": "p"}
  // puts the closing brace in column 53, where a missing field is reported.
  const std::string location_head = R"({"locations": [{"id": "i", "label": "l", )";
  // When several fields are missing the first in the order id, label, path, addedAt is named. In
  // the last case the text before the brackets is 11 characters long, so column 139 is the 128th
  // bracket.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct LocationFile at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct LocationFile at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n  \"version\": 1,\n  \"version\": 1\n}", "duplicate field `version` at line 3 column 11"},
      {R"({"version": 256})", "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {R"({"version": 1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 15"},
      {R"({"scanIntervalHours": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {R"({"scanIntervalHours": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"locations": {}})", "invalid type: map, expected a sequence at line 1 column 15"},
      {R"({"locations": [5]})", "invalid type: integer `5`, expected struct StorageLocation at line 1 column 16"},
      {location_head + R"("path": 7, "addedAt": "t"}]})", "invalid type: integer `7`, expected a string at line 1 column 50"},
      {location_head + R"("path": "p", "path": "p", "addedAt": "t"}]})", "duplicate field `path` at line 1 column 60"},
      {location_head + R"("path": "p"}]})", "missing field `addedAt` at line 1 column 53"},
      {R"({"locations": [{"path": "p"}]})", "missing field `id` at line 1 column 28"},
      {R"({"locations": [{"id": "i", "label": "l", "path": "p", "addedAt": "t"},]})",
       "trailing comma at line 1 column 71"},
      {R"({"future": [1, 2)", "EOF while parsing a list at line 1 column 16"},
      {R"({"future": 1e999})", "number out of range at line 1 column 16"},
      {std::string(200, '[').insert(0, "{\"future\": "), "recursion limit exceeded at line 1 column 139"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_locations(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Two kinds of failure come through load_locations unchanged: text that is not UTF-8, and JSON the
// parser refuses.
TEST(Locations, LoadPassesReadFailuresOn) {
  TempDir app_data;
  // The entry is also of the wrong type, a string in place of an object, but the answer is
  // kNotUtf8, so the encoding is checked before the JSON.
  write_file(app_data / kLocationsFileName, "{\"locations\": [\"\xff\"]}");
  auto not_utf8 = load_locations(app_data.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), kNotUtf8);

  write_file(app_data / kLocationsFileName, R"({"version": "1"})");
  auto wrong = load_locations(app_data.path());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: string \"1\", expected u8 at line 1 column 15");
}

// The rule goes by where a path leads, so a link to the home folder or a spelling with "." is
// refused like the home folder itself.
TEST(DedicatedFolder, RefusesTheTopOfTheDiskAndTheHomeFolderOrAnythingAboveIt) {
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / "Pictures");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(home, dir / "link-to-home");

  struct Case {
    fs::path folder;
    std::optional<fs::path> home;
    std::string error;  // empty: accepted
  };
  // A home folder that is missing or not given protects nothing, so dir is accepted in those two
  // cases. A folder that does not exist gets the system's error and not the rule's message.
  const std::vector<Case> cases = {
      {"/", std::nullopt, kChooseDedicatedFolder},
      {home, home, kChooseDedicatedFolder},
      {home / "." / "", home, kChooseDedicatedFolder},
      {dir / "link-to-home", home, kChooseDedicatedFolder},
      {dir.path(), home, kChooseDedicatedFolder},
      {home / "Pictures", home, ""},
      {dir / "elsewhere", home, ""},
      {dir.path(), dir / "no-such-home", ""},
      {dir.path(), std::nullopt, ""},
      {dir / "missing", home, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto placed = check_dedicated_placement(c.folder, c.home);
    EXPECT_EQ(placed ? "" : placed.error(), c.error) << c.folder;
    if (placed) {
      // On success the answer is the resolved folder, not the spelling that was passed in.
      EXPECT_EQ(*placed, fs::canonical(c.folder)) << c.folder;
    }
  }

  // The whole rule also proves the folder writable, and leaves no probe file behind.
  EXPECT_TRUE(check_dedicated_folder(home / "Pictures", home));
  EXPECT_TRUE(fs::is_empty(home / "Pictures"));
  auto refused = check_dedicated_folder(home, home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kChooseDedicatedFolder);
}

// Separates the two halves of the rule: check_dedicated_placement looks only at where a folder
// lies, while check_dedicated_folder also requires that it can be written to.
TEST(DedicatedFolder, AMountedDiskMustNotBeChosenWholeAndAReadOnlyOneCannotTakePackages) {
  TempDir dir;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    fs::path disk = dir / "disk";
    if (auto failed = kvtest::mount_tmpfs(disk, "size=64k"); !failed.empty()) return failed;
    // Made while the disk is still writable, since the remount below would prevent it.
    fs::create_directory(disk / "Archive");
    auto top = check_dedicated_placement(disk, std::nullopt);
    if (top || top.error() != kChooseDedicatedFolder) return "the top of a mounted disk was accepted";
    if (!check_dedicated_folder(disk / "Archive", std::nullopt)) return "a folder on the mounted disk was refused";

    if (auto failed = kvtest::remount_read_only(disk, "size=64k"); !failed.empty()) return failed;
    // The same folder on the now read-only disk still passes the placement half, so the refusal
    // that follows comes from the write check.
    if (!check_dedicated_placement(disk / "Archive", std::nullopt)) return "placement depends on writability";
    auto read_only = check_dedicated_folder(disk / "Archive", std::nullopt);
    if (read_only || read_only.error() != kDriveReadOnly) return "a read-only folder passed the whole rule";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// The home folder's disk mounted a second time: a folder there that holds the home folder is refused
// as the home folder's own parent is, and one beside it is accepted.
TEST(DedicatedFolder, TheHomeFolderCountsThroughASecondMountOfItsDisk) {
  TempDir dir;
  // The home folder is named through "disk" and the tested folders through "second". Their
  // resolved paths share no part below dir, so comparing path text alone would accept them.
  const fs::path home = dir / "disk" / "users" / "ann";
  fs::create_directories(home);
  fs::create_directories(dir / "disk" / "photos");
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    const fs::path second = dir / "second";
    if (auto failed = kvtest::bind_mount(dir / "disk", second); !failed.empty()) return failed;
    // Failures are gathered rather than returned at once, so one run shows each folder that was
    // judged wrongly.
    std::string failures;
    for (const fs::path& folder : {second / "users", second / "users" / "ann"}) {
      auto placed = check_dedicated_placement(folder, home);
      if (placed || placed.error() != kChooseDedicatedFolder) failures += folder.string() + " was accepted\n";
    }
    if (auto beside = check_dedicated_placement(second / "photos", home); !beside) failures += beside.error() + "\n";
    return failures;
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// ---- Writing and changing locations.json ----------------------------------------------------

// An app data folder, a home folder and an Archive root side by side in one temporary folder.
struct LocationsFixture {
  // The order of these members matters: dir must exist before the paths built from it, and
  // app_data before file.
  TempDir dir;
  fs::path app_data = dir / "appdata";
  fs::path home = dir / "home";
  fs::path file = app_data / kLocationsFileName;

  // Only the home folder is made. The app data folder stays absent until a write creates it, which
  // the listing test relies on.
  LocationsFixture() { fs::create_directories(home); }

  // Returns the path as spelled, not resolved, so tests that compare stored paths call
  // fs::canonical themselves.
  fs::path folder(const std::string& name) {
    fs::create_directories(dir / name);
    return dir / name;
  }
  // Records a failure and returns an empty value instead of stopping, so the calling test goes on
  // with its own checks.
  StorageLocationInfo add(const fs::path& folder) {
    auto added = add_storage_location_at(app_data, folder, home);
    EXPECT_TRUE(added) << added.error();
    return added ? *added : StorageLocationInfo{};
  }
  // Reads the file anew at each call, so it shows what is on disk and not what an earlier call
  // returned.
  LocationFile stored() {
    auto file = load_locations(app_data);
    EXPECT_TRUE(file) << file.error();
    return file ? *file : LocationFile{};
  }
};

// Lets a test tell a replaced file from an untouched one even when the bytes are equal. A path
// that cannot be examined gives 0.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Fixes the form byte for byte: two spaces of indent, keys in a set order, quotes and backslashes
// escaped, and no newline at the end. A location without a volume has no volumeName key at all.
TEST(WriteLocations, WritesTheExactPrettyFormAndReadsItBack) {
  TempDir app_data;
  LocationFile file;
  file.scan_interval_hours = 12;
  file.locations = {
      {"0b6c1f0e-8d4a-4c43-9a8e-5f1d2c3b4a59", "USB \"photos\"", "/media/ann/USB/a\\b \"q\"", "/media/ann/USB",
       "2024-05-01T09:03:07.045Z"},
      {"5d2e7c1a-3b4f-4e6a-8c9d-0a1b2c3d4e5f", "Pictures", "/home/ann/Pictures", std::nullopt,
       "2024-06-02T10:00:00.000Z"},
  };
  // Neither "new" nor "folder" exists yet, so the write has to make both.
  ASSERT_TRUE(write_locations(app_data / "new" / "folder", file));
  EXPECT_EQ(kvtest::read_file(app_data / "new" / "folder" / kLocationsFileName),
            "{\n"
            "  \"version\": 1,\n"
            "  \"scanIntervalHours\": 12,\n"
            "  \"locations\": [\n"
            "    {\n"
            "      \"id\": \"0b6c1f0e-8d4a-4c43-9a8e-5f1d2c3b4a59\",\n"
            "      \"label\": \"USB \\\"photos\\\"\",\n"
            "      \"path\": \"/media/ann/USB/a\\\\b \\\"q\\\"\",\n"
            "      \"volumeName\": \"/media/ann/USB\",\n"
            "      \"addedAt\": \"2024-05-01T09:03:07.045Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"5d2e7c1a-3b4f-4e6a-8c9d-0a1b2c3d4e5f\",\n"
            "      \"label\": \"Pictures\",\n"
            "      \"path\": \"/home/ann/Pictures\",\n"
            "      \"addedAt\": \"2024-06-02T10:00:00.000Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
  auto read_back = load_locations(app_data / "new" / "folder");
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, file);

  // An empty list stays on one line as [].
  ASSERT_TRUE(write_locations(app_data.path(), LocationFile{}));
  EXPECT_EQ(kvtest::read_file(app_data / kLocationsFileName),
            "{\n  \"version\": 1,\n  \"scanIntervalHours\": 6,\n  \"locations\": []\n}");
}

// A change reads the file into LocationFile and writes that back, so whatever the type does not
// hold is lost. The interval was absent from the input and appears as its default of 6.
TEST(WriteLocations, AChangeDropsUnknownKeysAndANullVolumeButKeepsTheVersion) {
  LocationsFixture f;
  kvtest::write_file(f.file, R"({"version": 7, "extra": [1], "locations": [
    {"id": "a", "label": "old", "path": "/x", "volumeName": null, "addedAt": "t", "colour": "red"}]})");
  ASSERT_TRUE(rename_storage_location(f.app_data, "a", "new"));
  EXPECT_EQ(kvtest::read_file(f.file),
            "{\n  \"version\": 7,\n  \"scanIntervalHours\": 6,\n  \"locations\": [\n    {\n"
            "      \"id\": \"a\",\n      \"label\": \"new\",\n      \"path\": \"/x\",\n"
            "      \"addedAt\": \"t\"\n    }\n  ]\n}");
}

// Follows a location from a missing file to an offline entry. Listing must have no side effects,
// and the first add has to create both the folder and the file.
TEST(StorageLocations, ListingWithoutAFileCreatesNothingAndTheFirstAddWritesTheDefaults) {
  LocationsFixture f;
  auto empty = list_storage_locations(f.app_data);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(f.app_data)) << "listing made the app data folder";

  fs::path pictures = f.home / "Pictures";
  fs::create_directories(pictures);
  StorageLocationInfo added = f.add(pictures);
  EXPECT_EQ(added.location.label, "Pictures");
  // The resolved path is stored, which later lets another spelling of the same folder be
  // recognised.
  EXPECT_EQ(added.location.path, fs::canonical(pictures).string());
  EXPECT_EQ(added.location.volume_name, std::nullopt);
  EXPECT_TRUE(is_valid_id(added.location.id));
  // The time differs from run to run, so only its length of 24 characters is checked.
  EXPECT_EQ(added.location.added_at.size(), std::string("2024-05-01T09:03:07.045Z").size());
  EXPECT_TRUE(added.online);
  EXPECT_TRUE(fs::is_empty(pictures)) << "the write probe was left behind";

  LocationFile stored = f.stored();
  EXPECT_EQ(stored.version, 1);
  EXPECT_EQ(stored.scan_interval_hours, 6u);
  EXPECT_EQ(stored.locations, std::vector<StorageLocation>{added.location});

  // A location whose folder went away is still listed, offline.
  fs::remove(pictures);
  auto listed = list_storage_locations(f.app_data);
  ASSERT_TRUE(listed) << listed.error();
  // Only the online flag changes. It is worked out when listing and is not part of the stored
  // location.
  EXPECT_EQ(*listed, (std::vector<StorageLocationInfo>{{added.location, false}}));
}

// One location is added first, so there is a real file whose bytes a refused add could disturb.
TEST(StorageLocations, RefusedFoldersLeaveTheFileByteForByte) {
  LocationsFixture f;
  f.add(f.folder("first"));
  const std::string before = kvtest::read_file(f.file);
  struct Case {
    fs::path folder;
    std::string error;
  };
  // The first three break the placement rule: the top of the disk, the home folder, and the folder
  // that holds it. The last fails before the rule can apply, so the system's error is passed on.
  const std::vector<Case> cases = {
      {"/", "Choose a dedicated folder for the Archive, not your home folder or the top of the disk."},
      {f.home, "Choose a dedicated folder for the Archive, not your home folder or the top of the disk."},
      {f.dir.path(), "Choose a dedicated folder for the Archive, not your home folder or the top of the disk."},
      {f.dir / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto added = add_storage_location_at(f.app_data, c.folder, f.home);
    ASSERT_FALSE(added) << c.folder;
    EXPECT_EQ(added.error(), c.error) << c.folder;
    EXPECT_EQ(kvtest::read_file(f.file), before) << c.folder;
  }
}

// Adding a known folder answers with the stored location as a success. Recognising it depends on
// resolved paths, as the spellings below differ as text.
TEST(StorageLocations, TheSameFolderAgainIsTheExistingLocationAndNothingIsWritten) {
  LocationsFixture f;
  fs::path folder = f.folder("packages");
  fs::create_directory_symlink(folder, f.dir / "link");
  StorageLocationInfo first = f.add(folder);
  // The new label differs from the folder's name, so an add that built a fresh location or reset
  // the label would be noticed.
  ASSERT_TRUE(rename_storage_location(f.app_data, first.location.id, "Mine"));
  const std::string before = kvtest::read_file(f.file);
  // Equal bytes alone would not rule out a rewrite with the same content, so the inode and the
  // modification time are compared as well.
  const ino_t inode = inode_of(f.file);
  const auto written_at = fs::last_write_time(f.file);

  // The three spellings go through a link, a "." with a trailing slash, and a ".." that leads out
  // of the home folder.
  for (const fs::path& spelling : {f.dir / "link", f.dir / "." / "packages" / "", f.dir / "home" / ".." / "packages"}) {
    StorageLocationInfo again = f.add(spelling);
    EXPECT_EQ(again.location.id, first.location.id) << spelling;
    EXPECT_EQ(again.location.label, "Mine") << spelling;
  }
  EXPECT_EQ(kvtest::read_file(f.file), before);
  EXPECT_EQ(inode_of(f.file), inode) << "the file was replaced";
  EXPECT_EQ(fs::last_write_time(f.file), written_at);
}

TEST(StorageLocations, LabelsAreCutAtEightyCharacters) {
  LocationsFixture f;
  // Two-byte characters: a cut by bytes would give 40 characters or split one.
  std::string long_name;
  // One hundred characters make 200 bytes, which still fits the usual 255-byte limit for a file
  // name on Linux.
  for (int i = 0; i < 100; ++i) long_name += "\xc3\xa9";
  StorageLocationInfo added = f.add(f.folder(long_name));
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xc3\xa9";
  EXPECT_EQ(added.location.label, eighty);
  // Only the label is cut. The path has to stay whole, or it would no longer name the folder.
  EXPECT_EQ(added.location.path, fs::canonical(f.dir / long_name).string());
}

// Labels are trimmed at both ends and then cut to 80 characters, and inner spaces are kept. A
// label with nothing left after trimming is refused.
TEST(StorageLocations, RenameTrimsCutsAndRefusesBlankLabelsAndUnknownIds) {
  LocationsFixture f;
  StorageLocationInfo added = f.add(f.folder("packages"));
  const std::string id = added.location.id;
  struct Case {
    std::string label;
    std::string stored;  // empty: refused with "Name this storage location."
  };
  const std::vector<Case> cases = {
      {"  Holiday   drive \t\n", "Holiday   drive"},
      {"\xe3\x80\x80Wide\xe3\x80\x80", "Wide"},  // ideographic spaces are white space too
      {std::string(100, 'x'), std::string(80, 'x')},
      {"   ", ""},
      {"", ""},
  };
  // Each round renames the same location, and the stored file is read back to show that the new
  // label was saved and not just returned.
  for (const auto& c : cases) {
    auto renamed = rename_storage_location(f.app_data, id, c.label);
    if (c.stored.empty()) {
      ASSERT_FALSE(renamed) << c.label;
      EXPECT_EQ(renamed.error(), "Name this storage location.");
      continue;
    }
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->location.label, c.stored);
    EXPECT_EQ(f.stored().locations.at(0).label, c.stored);
    EXPECT_EQ(renamed->location.path, added.location.path) << "only the label changes";
  }
  const std::string before = kvtest::read_file(f.file);
  // Ids must match exactly: an empty one, one that lacks its first character, one with an extra
  // space and one with "../" in front are all unknown.
  for (const std::string& unknown : {std::string(""), id.substr(1), id + " ", std::string("../") + id}) {
    auto renamed = rename_storage_location(f.app_data, unknown, "x");
    ASSERT_FALSE(renamed) << unknown;
    EXPECT_EQ(renamed.error(), "That storage location is not on this computer.");
    // Removal takes a whole Root, unlike renaming, because it must also look in the catalogue for
    // Archives that use the location.
    auto removed = remove_storage_location(Root{f.dir / "root", f.app_data, f.home}, unknown);
    ASSERT_FALSE(removed) << unknown;
    EXPECT_EQ(removed.error(), "That storage location is not on this computer.");
  }
  EXPECT_EQ(kvtest::read_file(f.file), before);
}

// An Archive refers to a location by its id, so dropping a location in use would leave that
// reference pointing at nothing.
TEST(StorageLocations, RemovalIsRefusedWhileAnArchiveNamesTheLocation) {
  LocationsFixture f;
  Root root{f.dir / "root", f.app_data, f.home};
  StorageLocationInfo used = f.add(f.folder("used"));
  StorageLocationInfo spare = f.add(f.folder("spare"));
  // Only the last of three Archives uses the location: the check must look past the first.
  kvtest::change_catalogue(root, [&](ArchiveIndex& index) {
    for (const char* id : {"second-archive", "third-archive"}) {
      // The copy is taken before push_back, which may move the list's elements.
      Archive archive = index.archives.at(0);
      archive.id = id;
      archive.name = id;
      index.archives.push_back(archive);
    }
    // The last entry is "third-archive", the only one that gets the reference.
    index.archives.back().storage_location_id = used.location.id;
  });
  const std::string before = kvtest::read_file(f.file);

  auto refused = remove_storage_location(root, used.location.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Move this Archive off that drive first.");
  EXPECT_EQ(kvtest::read_file(f.file), before);

  // With the same catalogue the unused location can go, so the refusal depends on the id and not
  // on there being Archives.
  ASSERT_TRUE(remove_storage_location(root, spare.location.id));
  EXPECT_EQ(f.stored().locations, std::vector<StorageLocation>{used.location});
  EXPECT_TRUE(fs::is_directory(f.dir / "spare")) << "the folder itself stays";
}

// Each change reads the whole file, alters it and writes it back, so two that overlap without a
// lock would lose one of the results.
TEST(StorageLocations, ChangesMadeAtOnceAreAllKept) {
  LocationsFixture f;
  constexpr int kCount = 8;
  std::vector<std::string> existing_ids;
  // The old locations and the new folders are all made before any thread starts, so the threads
  // compete only over locations.json.
  for (int i = 0; i < kCount; ++i) existing_ids.push_back(f.add(f.folder("old" + std::to_string(i))).location.id);
  std::vector<fs::path> new_folders;
  for (int i = 0; i < kCount; ++i) new_folders.push_back(f.folder("new" + std::to_string(i)));

  std::vector<std::jthread> threads;
  // Starts eight adds and eight renames in turn, and one interval change follows, which makes 17
  // threads.
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(add_storage_location_at(f.app_data, new_folders[i], f.home)); });
    threads.emplace_back(
        [&, i] { EXPECT_TRUE(rename_storage_location(f.app_data, existing_ids[i], "renamed " + std::to_string(i))); });
  }
  threads.emplace_back([&] { EXPECT_TRUE(set_scan_interval(f.app_data, 42)); });
  // Destroying a jthread joins it, so every change is finished before the file is read.
  threads.clear();

  LocationFile stored = f.stored();
  EXPECT_EQ(stored.scan_interval_hours, 42u);
  ASSERT_EQ(stored.locations.size(), 2u * kCount);
  // Renames keep a location's place and adds go to the end, so entries 0 to 7 are the old ones in
  // their first order.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(stored.locations[i].label, "renamed " + std::to_string(i));
  // The adds may finish in any order, so entries 8 to 15 are checked as a set: eight different
  // labels mean that none was lost or stored twice.
  std::set<std::string> added_labels;
  for (int i = kCount; i < 2 * kCount; ++i) added_labels.insert(stored.locations[i].label);
  EXPECT_EQ(added_labels.size(), std::size_t{kCount});
}

// Setting is strict and refuses a value out of range, while reading brings a stored 0 up to 1
// instead of failing.
TEST(ScanInterval, IsStoredWithinOneToOneHundredSixtyEightHours) {
  LocationsFixture f;
  auto missing = scan_interval_hours(f.app_data);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, 6u);

  // The values just below and just above the range, and the largest 32-bit number.
  for (std::uint32_t hours : {0u, 169u, 4294967295u}) {
    auto refused = set_scan_interval(f.app_data, hours);
    ASSERT_FALSE(refused) << hours;
    EXPECT_EQ(refused.error(), "Choose a scan interval between 1 and 168 hours.");
  }
  EXPECT_FALSE(fs::exists(f.file)) << "a refused interval wrote the file";

  // A location is stored first, so the check after the loop can show that changing the interval
  // leaves the locations alone.
  StorageLocationInfo kept = f.add(f.folder("packages"));
  for (std::uint32_t hours : {1u, 168u}) {
    auto stored = set_scan_interval(f.app_data, hours);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, hours);
    EXPECT_EQ(*scan_interval_hours(f.app_data), hours);
  }
  EXPECT_EQ(f.stored().locations, std::vector<StorageLocation>{kept.location});

  // Written by hand, since set_scan_interval would refuse a 0. The value is raised to 1 when it is
  // read.
  kvtest::write_file(f.file, R"({"scanIntervalHours": 0})");
  EXPECT_EQ(*scan_interval_hours(f.app_data), 1u);
  // A value of the wrong type is not replaced by a default: the parser's message comes through.
  kvtest::write_file(f.file, R"({"scanIntervalHours": "6"})");
  auto broken = scan_interval_hours(f.app_data);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "invalid type: string \"6\", expected u32 at line 1 column 25");
}

// Removable and read-only volumes, in a private mount namespace with its own /media.
TEST(StorageLocations, VolumesOnTheAddPath) {
  if (!fs::is_directory("/media")) GTEST_SKIP() << "no /media folder here";
  LocationsFixture f;
  // Gives the file one entry before the mounts, so a refusal can be checked against its bytes and
  // the volume's location becomes the second entry.
  f.add(f.folder("first"));
  const std::string before = kvtest::read_file(f.file);
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::mount_tmpfs("/media", "size=64k"); !failed.empty()) return failed;
    fs::path volume = "/media/ann/USB";
    if (auto failed = kvtest::mount_tmpfs(volume, "size=64k"); !failed.empty()) return failed;
    fs::create_directories(volume / "Packages");
    // Lies outside /media, so its refusal comes from being read-only and has nothing to do with
    // removable volumes.
    if (auto failed = kvtest::mount_tmpfs(f.dir / "ro", "size=64k"); !failed.empty()) return failed;
    fs::create_directories(f.dir / "ro" / "Packages");
    if (auto failed = kvtest::remount_read_only(f.dir / "ro", "size=64k"); !failed.empty()) return failed;

    // The volume is mounted and writable, but its top folder is never a dedicated folder.
    auto top = add_storage_location_at(f.app_data, volume, f.home);
    if (top || top.error() != "Choose a dedicated folder for the Archive, not your home folder or the top of the disk.")
      return "the top of a mounted volume was accepted";
    auto read_only = add_storage_location_at(f.app_data, f.dir / "ro" / "Packages", f.home);
    if (read_only) return "a read-only volume was accepted";
    if (read_only.error() !=
        "This drive is read-only, so a sealed package cannot be saved there. Choose a folder on this PC that you can "
        "save to.")
      return "read-only: " + read_only.error();
    if (kvtest::read_file(f.file) != before) return "a refusal changed locations.json";

    auto added = add_storage_location_at(f.app_data, volume / "Packages", f.home);
    if (!added) return "a folder on the volume: " + added.error();
    // The volume's mount folder is recorded with the location, not just the chosen folder below
    // it.
    if (added->location.volume_name != std::optional<std::string>("/media/ann/USB")) return "volumeName not recorded";
    if (!added->online) return "the mounted volume is offline";

    // Unmounted, the folder the volume leaves behind does not count as the location being online.
    if (::umount2(volume.c_str(), MNT_DETACH) != 0) return "umount failed";
    // Puts the location's folder back as a plain folder, so its mere existence could pass for
    // being online.
    fs::create_directories(volume / "Packages");
    auto listed = list_storage_locations(f.app_data);
    // The two entries are "first" and Packages, in the order they were added, so index 1 is the
    // one on the volume.
    if (!listed || listed->size() != 2) return "listing after unmount";
    if ((*listed)[1].online) return "a location on an unmounted volume is online";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

}  // namespace
}  // namespace kv::catalogue
