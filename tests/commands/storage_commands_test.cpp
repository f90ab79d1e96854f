// The storage commands through the command frame, with argument objects as the pages send them:
// the Archive root, storage locations, originals folders, the originals scan and its interval; and
// several kv_command processes changing locations.json at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "catalogue/layout.h"
#include "catalogue/locations.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "commands/command_tool.h"
#include "commands/frame_fixture.h"
#include "platform/events.h"
#include "platform/files.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cat = kv::catalogue;
using kv::commands::Json;
using kvtest::read_file;
using kvtest::write_file;

// The two scripted dialog results: a pick is a list with one folder, and a cancel is an answer
// without a list, which the commands treat as a normal outcome and not as an error.
kv::platform::PathsAnswer chose(const fs::path& folder) { return std::optional<std::vector<fs::path>>({folder}); }
kv::platform::PathsAnswer cancelled() { return std::optional<std::vector<fs::path>>(); }

// Runs the commands against folders inside one temporary directory. Tests queue dialog answers in
// script_ before the call that uses them.
class StorageCommands : public kvtest::FrameTest {
 protected:
  StorageCommands() {
    // Only the home folder is made here, because one test offers it as a choice. The app data
    // folder is left for the commands to create.
    fs::create_directories(home_);
    app_.place_overrides = {app_data_, temp_ / "local", home_};
    app_.events = recorder_.events();
  }

  // Looked up anew on each call, because choosing an Archive folder changes the root.
  cat::Root root() { return kvtest::current_root(app_.place_overrides); }
  fs::path folder(const std::string& name) {
    fs::create_directories(temp_ / name);
    return temp_ / name;
  }

  // Declared first: members are initialised in order and the paths below are built from it. It is
  // also destroyed last.
  kvtest::TempDir temp_;
  fs::path app_data_ = temp_ / "appdata";
  fs::path home_ = temp_ / "home";
  kv::platform::RecordingEvents recorder_;
};

TEST_F(StorageCommands, ScanIntervalArgumentsAndRange) {
  EXPECT_EQ(call("scan_interval_hours"), "6");
  // Two layers refuse values. 0 and 169 are valid u32 numbers and fail the range check, while -1,
  // 4294967296 (one more than a u32 can hold), 6.5 and "6" fail earlier, when the argument is
  // converted. 1 and 168 show that both ends of the range are allowed.
  const std::vector<std::pair<Json, std::string>> cases = {
      {0, "error: Choose a scan interval between 1 and 168 hours."},
      {169, "error: Choose a scan interval between 1 and 168 hours."},
      {-1, "error: invalid args `hours` for command `set_scan_interval`: invalid value: integer `-1`, expected u32"},
      {4294967296, "error: invalid args `hours` for command `set_scan_interval`: invalid value: integer `4294967296`, "
                   "expected u32"},
      {6.5, "error: invalid args `hours` for command `set_scan_interval`: invalid type: floating point `6.5`, "
            "expected u32"},
      {"6", "error: invalid args `hours` for command `set_scan_interval`: invalid type: string \"6\", expected u32"},
      {1, "1"},
      {168, "168"},
  };
  for (const auto& [hours, answer] : cases) EXPECT_EQ(call("set_scan_interval", {{"hours", hours}}), answer) << hours;
  // 168 was the last accepted case in the table, so this shows that the setting was stored and not
  // just echoed.
  EXPECT_EQ(call("scan_interval_hours"), "168");
  EXPECT_EQ(call("set_scan_interval"),
            "error: invalid args `hours` for command `set_scan_interval`: command set_scan_interval missing required "
            "key hours");
}

TEST_F(StorageCommands, LocationsAreAddedListedRenamedAndRemoved) {
  EXPECT_EQ(call("list_storage_locations"), "[]");
  EXPECT_FALSE(fs::exists(app_data_ / cat::kLocationsFileName)) << "listing wrote locations.json";
  // A cancelled dialog answers null and adds no location.
  script_.open_answers.push_back(cancelled());
  EXPECT_EQ(call("add_storage_location"), "null");

  fs::path packages = folder("Packages \"2024\"");
  script_.open_answers.push_back(chose(packages));
  const std::string added = call("add_storage_location");
  // The label is taken from the folder name, with its quotes escaped in JSON. The id and path vary
  // between runs and are matched by shape. A time such as 2024-05-01T09:03:07.045Z has the 24
  // characters asked for.
  const std::regex form(
      R"re(\{"id":"([0-9a-f-]{36})","label":"Packages \\"2024\\"","path":"(.*)","addedAt":"[0-9T:.Z-]{24}","online":true\})re");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(added, parts, form)) << added;
  const std::string id = parts[1];
  // Also shows that the cancelled attempt left nothing behind, since the list holds just this one
  // record.
  EXPECT_EQ(call("list_storage_locations"), "[" + added + "]");

  const std::string renamed = call("rename_storage_location", {{"locationId", id}, {"label", "  Holiday "}});
  // Builds the expected answer from the first one by swapping only the label, so a rename that
  // altered the id, path or time would fail. The pattern can run past the escaped quotes because
  // the label contains no comma. The outer spaces of the new label are trimmed.
  EXPECT_EQ(renamed, std::regex_replace(added, std::regex(R"("label":"[^,]*",)"), R"("label":"Holiday",)"));
  // A label of one space is empty after trimming and is refused.
  EXPECT_EQ(call("rename_storage_location", {{"locationId", id}, {"label", " "}}), "error: Name this storage location.");
  EXPECT_EQ(call("rename_storage_location", {{"locationId", "nope"}, {"label", "x"}}),
            "error: That storage location is not on this computer.");
  EXPECT_EQ(call("rename_storage_location", {{"locationId", id}}),
            "error: invalid args `label` for command `rename_storage_location`: command rename_storage_location "
            "missing required key label");

  // Puts the first Archive on this location directly in the catalogue, which is what blocks the
  // removal. Clearing the reference below lets the same call succeed.
  kvtest::change_catalogue(root(), [&](cat::ArchiveIndex& index) { index.archives.at(0).storage_location_id = id; });
  EXPECT_EQ(call("remove_storage_location", {{"locationId", id}}), "error: Move this Archive off that drive first.");
  kvtest::change_catalogue(root(), [&](cat::ArchiveIndex& index) { index.archives.at(0).storage_location_id.reset(); });
  EXPECT_EQ(call("remove_storage_location", {{"locationId", id}}), "null");
  // Removing the same id again is an error, not a silent success.
  EXPECT_EQ(call("remove_storage_location", {{"locationId", id}}), "error: That storage location is not on this computer.");
  EXPECT_EQ(call("list_storage_locations"), "[]");
  // Removal forgets the record only; the folder on the drive stays.
  EXPECT_TRUE(fs::is_directory(packages));
}

TEST_F(StorageCommands, TheArchiveRootIsChosenAndReported) {
  // With no choice made, the root is the archive folder inside app data.
  const std::string default_root = (app_data_ / "archive").string();
  EXPECT_EQ(call("archive_location"), Json(default_root).dump());
  script_.open_answers.push_back(cancelled());
  EXPECT_EQ(call("choose_archive_folder"), "null");
  // The home folder itself is refused, and the root is not moved there.
  script_.open_answers.push_back(chose(home_));
  EXPECT_EQ(call("choose_archive_folder"),
            "error: Choose a dedicated folder for the Archive, not your home folder or the top of the disk.");

  fs::path chosen = folder("Catalogue");
  script_.open_answers.push_back(chose(chosen));
  EXPECT_EQ(call("choose_archive_folder"), Json(chosen.string()).dump());
  EXPECT_EQ(call("archive_location"), Json(chosen.string()).dump());
  // Choosing an empty folder also sets up a catalogue in it, so index.json exists as soon as the
  // command answers.
  EXPECT_TRUE(fs::is_regular_file(chosen / "index.json"));

  // A folder name may end in a space: the root is the folder as chosen, never its twin without it.
  fs::path spaced = folder("MyArchive ");
  // The twin exists beforehand, so code that trimmed the name would find a usable folder and
  // quietly write there. The check that it stays empty catches that.
  fs::path twin = folder("MyArchive");
  script_.open_answers.push_back(chose(spaced));
  EXPECT_EQ(call("choose_archive_folder"), Json(spaced.string()).dump());
  EXPECT_EQ(call("archive_location"), Json(spaced.string()).dump());
  EXPECT_TRUE(fs::is_regular_file(spaced / "index.json"));
  EXPECT_TRUE(fs::is_empty(twin));
}

TEST_F(StorageCommands, OriginalsFolderIsSetClearedOrKeptOnCancel) {
  // A new library already holds an Archive, and its serialised form is the baseline for the
  // answers below.
  const cat::Archive archive = cat::load_index(root())->archives.at(0);
  const std::string as_is = cat::serialize_archive(archive);
  script_.open_answers.push_back(cancelled());
  // Without the clear flag the command asks for a folder, and a cancel answers with the Archive as
  // it was.
  EXPECT_EQ(call("set_archive_originals_folder", {{"archiveId", archive.id}, {"clear", false}}), as_is);

  fs::path originals = folder("Originals");
  script_.open_answers.push_back(chose(originals));
  cat::Archive with_folder = archive;
  with_folder.originals_folder = originals.string();
  EXPECT_EQ(call("set_archive_originals_folder", {{"archiveId", archive.id}, {"clear", false}}),
            cat::serialize_archive(with_folder));
  // Clearing needs no dialog, so no answer is queued. The result equals the baseline, so the
  // folder is gone from the record and nothing else changed.
  EXPECT_EQ(call("set_archive_originals_folder", {{"archiveId", archive.id}, {"clear", true}}), as_is);
  EXPECT_EQ(call("set_archive_originals_folder", {{"archiveId", std::string(65, 'a')}, {"clear", true}}),
            "error: The Archive is not in this library.");
  // Both arguments are wrong here, one missing and one of the wrong type. The missing archiveId is
  // the one reported.
  EXPECT_EQ(call("set_archive_originals_folder", {{"clear", "yes"}}),
            "error: invalid args `archiveId` for command `set_archive_originals_folder`: command "
            "set_archive_originals_folder missing required key archiveId");
}

TEST_F(StorageCommands, ScanAnswersTheAssetsNeedingAttentionAndSendsProgress) {
  fs::path originals = folder("originals");
  write_file(originals / "kept.jpg", "kept");
  // The digest comes from the file just written, so this asset is certain to match. gone.jpg is
  // not written at all, which makes its asset the missing one.
  auto kept_digest = kv::platform::sha256_file(originals / "kept.jpg");
  ASSERT_TRUE(kept_digest);
  kvtest::change_catalogue(root(), [&](cat::ArchiveIndex& index) {
    cat::Asset kept = kvtest::asset_record(index.archives[0], "kept");
    kept.source_path = (originals / "kept.jpg").string();
    kept.sha256 = kept_digest->sha256;
    // The text "kept" is 4 bytes long, so size and digest describe the same file.
    kept.byte_size = 4;
    cat::Asset gone = kvtest::asset_record(index.archives[0], "gone");
    gone.source_path = (originals / "gone.jpg").string();
    index.assets = {kept, gone};
  });

  // No argument, null and an empty string all mean the whole library, so the three scans must give
  // the same result.
  for (const Json& args : {Json::object(), Json{{"archiveId", nullptr}}, Json{{"archiveId", ""}}}) {
    const std::string answer = call("scan_originals", args);
    // Loaded again after each scan because the scan saves its result in the catalogue. The answer
    // must be the stored record, including last_scan, and must leave out the matching asset.
    const cat::ArchiveIndex index = *cat::load_index(root());
    EXPECT_EQ(answer, cat::serialize_assets({index.assets[1]})) << args;
    EXPECT_EQ(index.assets[1].last_scan->status, "missing");
    EXPECT_EQ(index.assets[0].last_scan->status, "match");
  }
  // An unknown Archive id is not an error: nothing is selected, so nothing needs attention.
  EXPECT_EQ(call("scan_originals", {{"archiveId", "no-such-archive"}}), "[]");
  EXPECT_EQ(call("scan_originals", {{"archiveId", 5}}),
            "error: invalid args `archiveId` for command `scan_originals`: invalid type: integer `5`, expected a "
            "string");
  auto events = recorder_.payloads_of("scan-progress");
  // Three full scans of two assets send 3 x 2 = 6 events. The unknown Archive and the refused
  // argument add none.
  ASSERT_EQ(events.size(), 6u);
  // The second event of the first scan. Its filename differs from gone.jpg at the end of
  // source_path, so it is not derived from that path.
  EXPECT_EQ(events[1].dump(), R"({"assetId":"gone","filename":"beach.jpg","status":"missing","checked":2,"total":2})");
}

// Processes on one app data folder, each renaming its own location or setting the interval while the
// others do the same, lose none of the changes.
TEST(StorageCommandProcesses, ChangesFromSeveralProcessesAreAllKept) {
  kvtest::TempDir temp;
  // Must be the folder the child processes work out from APPDATA below, or they would not see the
  // locations added here.
  const fs::path app_data = temp / "appdata" / "com.kestrel.vault";
  constexpr int kCount = 6;
  std::vector<std::string> ids;
  // The locations are added one after another in this process before any child starts, so their
  // order and ids are settled.
  for (int i = 0; i < kCount; ++i) {
    fs::create_directories(temp / ("drive" + std::to_string(i)));
    auto added = cat::add_storage_location_at(app_data, temp / ("drive" + std::to_string(i)), std::nullopt);
    ASSERT_TRUE(added) << added.error();
    ids.push_back(added->location.id);
  }
  const kvtest::EnvironmentOverrides env = {
      {"APPDATA", (temp / "appdata").string()}, {"LOCALAPPDATA", (temp / "local").string()}, {"HOME", temp.path().string()}};

  std::vector<kvtest::ToolProcess> processes;
  for (int i = 0; i < kCount; ++i) {
    std::vector<std::string> lines;
    // Each process renames its own location five times, and the last label says which process and
    // round wrote it: p2r4 is process 2, round 4.
    for (int round = 0; round < 5; ++round) {
      lines.push_back(Json{{"name", "rename_storage_location"},
                           {"args", {{"locationId", ids[i]}, {"label", "p" + std::to_string(i) + "r" + std::to_string(round)}}}}
                          .dump());
    }
    // All processes are started before any is waited for, so their changes can overlap. Waiting
    // inside this loop would run them in turn and prove nothing.
    processes.push_back(kvtest::start_command_batch(lines, env));
  }
  // The interval is kept in the same file as the labels, so a rename that wrote back an old copy
  // would undo it.
  processes.push_back(kvtest::start_command_batch({R"({"name": "set_scan_interval", "args": {"hours": 77}})"}, env));
  for (auto& process : processes) {
    kvtest::ToolRun run = kvtest::wait_command_tool(process);
    // rfind with position 0 tests only the start of the line, so this requires a success answer.
    for (const std::string& line : kvtest::answer_lines(run)) EXPECT_EQ(line.rfind("{\"ok\":", 0), 0u) << line;
  }

  auto stored = cat::load_locations(app_data);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->scan_interval_hours, 77u);
  ASSERT_EQ(stored->locations.size(), std::size_t{kCount});
  // Every location must carry its own last round, such as p0r4 for the first. An older round or
  // the original label would mean that one process overwrote another's change.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(stored->locations[i].label, "p" + std::to_string(i) + "r4");
}

}  // namespace
