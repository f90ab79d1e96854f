// Storage locations: reading locations.json, and the dedicated-folder rule.
#include <gtest/gtest.h>

#include "catalogue/drives.h"
#include "catalogue/locations.h"
#include "catalogue/store.h"
#include "mount_namespace.h"
#include "support/temp_dir.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;
using kvtest::write_file;

TEST(Locations, MissingFileOrAFolderInItsPlaceGivesTheDefaultsAndWritesNothing) {
  TempDir app_data;
  auto missing = load_locations(app_data.path());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, (LocationFile{1, 6, {}}));
  EXPECT_FALSE(fs::exists(app_data / kLocationsFileName));

  fs::create_directory(app_data / kLocationsFileName);
  auto folder = load_locations(app_data.path());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, (LocationFile{1, 6, {}}));
}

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
  EXPECT_EQ(file->scan_interval_hours, 4294967295u);
  ASSERT_EQ(file->locations.size(), 2u);
  EXPECT_EQ(file->locations[0], (StorageLocation{"0b6c1f0e-8d4a-4c43-9a8e-5f1d2c3b4a59", "Archive \"packages\"",
                                                 "/media/ann/USB/Archive packages", "/media/ann/USB",
                                                 "2024-05-01T09:03:07.045Z"}));
  EXPECT_EQ(file->locations[1].path, "/home/ann/Pictures");
  EXPECT_EQ(file->locations[1].volume_name, std::nullopt) << "null reads as absent";
}

TEST(Locations, RefusesFilesThatAreNotALocationFileWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string location_head = R"({"locations": [{"id": "i", "label": "l", )";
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

TEST(Locations, LoadPassesReadFailuresOn) {
  TempDir app_data;
  write_file(app_data / kLocationsFileName, "{\"locations\": [\"\xff\"]}");
  auto not_utf8 = load_locations(app_data.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), kNotUtf8);

  write_file(app_data / kLocationsFileName, R"({"version": "1"})");
  auto wrong = load_locations(app_data.path());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: string \"1\", expected u8 at line 1 column 15");
}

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

TEST(DedicatedFolder, AMountedDiskMustNotBeChosenWholeAndAReadOnlyOneCannotTakePackages) {
  TempDir dir;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    fs::path disk = dir / "disk";
    if (auto failed = kvtest::mount_tmpfs(disk, "size=64k"); !failed.empty()) return failed;
    fs::create_directory(disk / "Archive");
    auto top = check_dedicated_placement(disk, std::nullopt);
    if (top || top.error() != kChooseDedicatedFolder) return "the top of a mounted disk was accepted";
    if (!check_dedicated_folder(disk / "Archive", std::nullopt)) return "a folder on the mounted disk was refused";

    if (auto failed = kvtest::remount_read_only(disk, "size=64k"); !failed.empty()) return failed;
    if (!check_dedicated_placement(disk / "Archive", std::nullopt)) return "placement depends on writability";
    auto read_only = check_dedicated_folder(disk / "Archive", std::nullopt);
    if (read_only || read_only.error() != kDriveReadOnly) return "a read-only folder passed the whole rule";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

}  // namespace
}  // namespace kv::catalogue
