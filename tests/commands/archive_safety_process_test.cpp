// Hostile file layouts and concurrent processes against the commands, each run in kv_command
// processes of its own as a second login session would: links planted inside the Archive, FIFOs
// where files are expected, a save path that is a link, and sixteen processes writing one catalogue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_tool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kvtest::read_file;
using kvtest::write_file;

namespace {

constexpr const char* kLinkRefused = "Too many levels of symbolic links (os error 40)";

// What a folder tree holds, followed by nothing: names with their kind and content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto status = fs::symlink_status(entry.path());
    const std::string name = fs::relative(entry.path(), folder).string();
    if (fs::is_symlink(status)) {
      seen[name] = "link";
    } else if (fs::is_regular_file(status)) {
      seen[name] = read_file(entry.path());
    } else {
      seen[name] = "folder";
    }
  }
  return seen;
}

// A home with an app data folder whose Archive root is the default one, and a folder "outside"
// that nothing the program does may touch.
class ArchiveSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(outside_ / "victim.txt", "precious");
    write_file(outside_ / "beach.jpg", "outside picture");
    write_file(outside_ / "deep" / "keep.txt", "keep");
    before_ = snapshot(outside_);
  }

  kvtest::EnvironmentOverrides env(std::string script = "") const {
    kvtest::EnvironmentOverrides values = {{"APPDATA", (home_ / "roaming").string()},
                                           {"LOCALAPPDATA", (home_ / "local").string()},
                                           {"HOME", home_.path().string()}};
    if (!script.empty()) values.emplace_back("KV_DIALOG_SCRIPT", script);
    return values;
  }
  fs::path app_data() const { return home_ / "roaming" / "com.kestrel.vault"; }
  fs::path root() const { return app_data() / "archive"; }

  // Runs a batch with a deadline: a command that hangs fails the test instead of the suite.
  kvtest::ToolRun batch(const std::vector<std::string>& lines, std::string script = "",
                        std::chrono::seconds deadline = std::chrono::seconds(20)) {
    kvtest::ToolProcess process = kvtest::start_command_batch(lines, env(std::move(script)));
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (waitpid(process.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(process.pid, SIGKILL);
        ADD_FAILURE() << "the command did not answer within " << deadline.count() << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kvtest::ToolRun run;
    run.out = read_file(process.folder->path() / "out");
    run.err = read_file(process.folder->path() / "err");
    (void)waitpid(process.pid, &status, WNOHANG);
    return run;
  }

  std::vector<Json> answers(const kvtest::ToolRun& run) {
    std::vector<Json> parsed;
    for (const std::string& line : kvtest::answer_lines(run)) parsed.push_back(Json::parse(line));
    return parsed;
  }

  // A first listing seals the welcome sample; its asset's identifier.
  std::string plant_asset() {
    auto listed = answers(batch({R"({"name":"list_local_archive"})"}));
    EXPECT_TRUE(listed.at(0).contains("ok")) << listed.at(0);
    const Json index = Json::parse(read_file(root() / "index.json"));
    return index["assets"].at(0)["id"].get<std::string>();
  }

  void expect_outside_untouched() { EXPECT_EQ(snapshot(outside_), before_); }

  kvtest::TempDir home_;
  kvtest::TempDir outside_dir_;
  fs::path outside_ = outside_dir_ / "outside";
  std::map<std::string, std::string> before_;
};

std::string call(const std::string& name, const Json& args = Json::object()) {
  return Json{{"name", name}, {"args", args}}.dump();
}

}  // namespace

// Links planted at every level of an Archive: the commands that write or delete there refuse to
// follow them, and nothing outside the Archive is written or removed.
TEST_F(ArchiveSafety, LinksInsideTheArchiveAreNeverFollowed) {
  // Each case starts from a fresh catalogue holding the welcome sample (asset `id`, folder `package`).
  struct Case {
    const char* name;
    std::function<void(const fs::path& package)> plant;
    std::function<std::vector<std::string>(const std::string& id)> commands;
  };
  const auto delete_asset = [](const std::string& id) { return call("delete_archive_asset", {{"assetId", id}}); };
  const auto export_package = [](const std::string& id) { return call("export_proof_package", {{"assetId", id}}); };
  const Json seal = {{"path", (root() / "samples" / "welcome-altered.jpg").string()},
                     {"collectionId", "c1"},
                     {"collectionName", "Inbox"}};
  const std::vector<Case> cases = {
      {"assets folder",
       [&](const fs::path&) {
         fs::rename(root() / "assets", home_ / "aside");
         fs::create_directory_symlink(outside_, root() / "assets");
       },
       [&](const std::string& id) {
         return std::vector{call("seal_media_file", seal), delete_asset(id), call("list_local_archive")};
       }},
      {"package folder",
       [&](const fs::path& package) {
         fs::rename(package, home_ / "aside");
         fs::create_directory_symlink(outside_, package);
       },
       [&](const std::string& id) { return std::vector{call("list_local_archive"), export_package(id), delete_asset(id)}; }},
      {"legacy media folder",
       [&](const fs::path& package) {
         fs::remove(package / "original.kvxproof");
         fs::create_directory_symlink(outside_, package / "media");
       },
       [&](const std::string& id) { return std::vector{call("list_local_archive"), delete_asset(id)}; }},
      {"package file",
       [&](const fs::path& package) {
         fs::remove(package / "package.kvw");
         fs::create_symlink(outside_ / "victim.txt", package / "package.kvw");
       },
       [&](const std::string& id) { return std::vector{export_package(id), delete_asset(id)}; }},
      {"tags file", [&](const fs::path&) { fs::create_symlink(outside_ / "victim.txt", root() / "tags.json"); },
       [&](const std::string& id) {
         return std::vector{call("update_archive_tags", {{"assetId", id}, {"tags", {"x"}}, {"merge", false}}),
                            delete_asset(id)};
       }},
      {"preview cache", [&](const fs::path&) { fs::create_directory_symlink(outside_, root() / "preview"); },
       [&](const std::string&) { return std::vector{call("list_local_archive")}; }},
  };
  const fs::path saved = home_ / "saved.kvw";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove_all(home_ / "aside");
    const std::string id = plant_asset();
    const fs::path package = root() / "assets" / id;
    ASSERT_TRUE(fs::is_directory(package));
    c.plant(package);
    (void)batch(c.commands(id), Json::array({saved.string()}).dump());
    expect_outside_untouched();
  }
}

// The asset's own package folder and files, planted as links, give the system's text for a link.
TEST_F(ArchiveSafety, ALinkOnTheWayAnswersWithTheSystemsTextForALink) {
  const std::string id = plant_asset();
  const fs::path package = root() / "assets" / id;
  fs::remove(package / "package.kvw");
  fs::create_symlink(outside_ / "victim.txt", package / "package.kvw");
  auto got = answers(batch({call("export_proof_package", {{"assetId", id}})},
                           Json::array({(home_ / "saved.kvw").string()}).dump()));
  EXPECT_EQ(got.at(0).value("error", ""), kLinkRefused);
  EXPECT_FALSE(fs::exists(home_ / "saved.kvw"));
}

// A link at the save dialog's path is replaced by the saved file; the file it named keeps its
// content. An existing file survives a save that fails.
TEST_F(ArchiveSafety, ASavePathIsReplacedWholeNeverFollowed) {
  const std::string asset_id = plant_asset();
  const fs::path chosen = home_ / "chosen.kvw";
  fs::create_symlink(outside_ / "victim.txt", chosen);
  auto saved = answers(batch({call("export_proof_package", {{"assetId", asset_id}})}, Json::array({chosen}).dump()));
  ASSERT_TRUE(saved.at(0).contains("ok")) << saved.at(0);
  EXPECT_FALSE(fs::is_symlink(chosen));
  EXPECT_GT(fs::file_size(chosen), 0u);
  expect_outside_untouched();

  // The envelope is gone, so the save fails after the dialog: the file there stays as it was.
  write_file(chosen, "earlier save");
  fs::remove(root() / "assets" / asset_id / "package.kvw");
  auto failed = answers(batch({call("export_proof_package", {{"assetId", asset_id}})}, Json::array({chosen}).dump()));
  ASSERT_TRUE(failed.at(0).contains("error"));
  EXPECT_EQ(read_file(chosen), "earlier save");
}

// A FIFO where the program reads or replaces a file answers at once with what the program does for
// a file that is not a plain file, never waiting for a writer.
TEST_F(ArchiveSafety, AFifoWhereAFileBelongsNeverHangsACommand) {
  const std::string asset_id = plant_asset();
  struct Case {
    fs::path fifo;
    std::vector<std::string> commands;
    std::vector<std::string> expected;  // "ok" or the error text, per command
  };
  const std::vector<Case> cases = {
      {root() / "index.json", {call("list_local_archive")}, {"Invalid argument (os error 22)"}},
      {root() / "tags.json",
       {call("read_archive_tags"), call("update_archive_tags", {{"assetId", asset_id}, {"tags", {"x"}}, {"merge", true}})},
       {"ok", "Invalid argument (os error 22)"}},
      {app_data() / "archive-location.txt", {call("list_local_archive")}, {"ok"}},
      {app_data() / "locations.json", {call("inspect_media", {{"path", (root() / "samples" / "welcome-original.jpg").string()}})},
       {"ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo.string());
    const std::string kept = fs::exists(c.fifo) ? read_file(c.fifo) : "";
    fs::remove(c.fifo);
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    auto got = answers(batch(c.commands, "", std::chrono::seconds(10)));
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.expected[i] == "ok") {
        EXPECT_TRUE(got[i].contains("ok")) << got[i];
      } else {
        EXPECT_EQ(got[i].value("error", ""), c.expected[i]);
      }
    }
    fs::remove(c.fifo);
    if (!kept.empty()) write_file(c.fifo, kept);
  }
  // A FIFO chosen in the save dialog is replaced by the saved file.
  const fs::path chosen = home_ / "chosen.kvw";
  ASSERT_EQ(::mkfifo(chosen.c_str(), 0600), 0);
  auto saved = answers(batch({call("export_proof_package", {{"assetId", asset_id}})}, Json::array({chosen}).dump(),
                             std::chrono::seconds(10)));
  EXPECT_TRUE(saved.at(0).contains("ok")) << saved.at(0);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(chosen)));
}

// Everything a seal writes is the user's alone.
TEST_F(ArchiveSafety, ASealWritesPrivateFoldersAndFiles) {
  const std::string asset_id = plant_asset();
  const fs::path package = root() / "assets" / asset_id;
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(root() / "assets"), 0700u);
  EXPECT_EQ(mode(package), 0700u);
  for (const char* file : {"package.kvw", "package.key", "original.kvxproof", "original.key", "thumbnail.jpg"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode(package / file), 0600u);
  }
  EXPECT_EQ(mode(root() / "index.json"), 0600u);
  EXPECT_EQ(mode(root() / "samples" / "welcome-original.jpg"), 0600u);
}

// Sixteen processes on one app data folder, each sealing, tagging and creating libraries at the same
// time: every change of every process is in the catalogue afterwards.
TEST_F(ArchiveSafety, SixteenProcessesLoseNoUpdate) {
  plant_asset();
  constexpr int kProcesses = 16;
  constexpr int kEach = 3;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      write_file(root() / "incoming" / ("p" + std::to_string(p) + "-" + std::to_string(i) + ".txt"),
                 "file " + std::to_string(p) + " " + std::to_string(i));
    }
  }
  std::vector<kvtest::ToolProcess> running;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<std::string> lines;
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = "p" + std::to_string(p) + "-" + std::to_string(i);
      lines.push_back(call("create_library", {{"name", "Library " + tag}}));
      lines.push_back(call("update_archive_tags", {{"assetId", "asset-" + tag}, {"tags", {tag}}, {"merge", true}}));
      lines.push_back(call("seal_media_file", {{"path", (root() / "incoming" / (tag + ".txt")).string()},
                                               {"collectionId", "shared-collection"},
                                               {"collectionName", "Shared"}}));
    }
    running.push_back(kvtest::start_command_batch(lines, env()));
  }
  for (kvtest::ToolProcess& process : running) {
    kvtest::ToolRun run = kvtest::wait_command_tool(process);
    for (const std::string& line : kvtest::answer_lines(run)) EXPECT_TRUE(Json::parse(line).contains("ok")) << line;
  }

  const Json index = Json::parse(read_file(root() / "index.json"));
  const Json tags = Json::parse(read_file(root() / "tags.json"));
  std::set<std::string> libraries;
  for (const Json& library : index["libraries"]) libraries.insert(library["name"]);
  std::set<std::string> sealed;
  for (const Json& asset : index["assets"]) sealed.insert(asset["filename"]);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = "p" + std::to_string(p) + "-" + std::to_string(i);
      EXPECT_TRUE(libraries.contains("Library " + tag)) << tag;
      EXPECT_TRUE(sealed.contains(tag + ".txt")) << tag;
      EXPECT_EQ(tags.value("asset-" + tag, Json()), Json::array({tag})) << tag;
    }
  }
  std::set<std::string> collections;
  for (const Json& collection : index["collections"]) collections.insert(collection["id"]);
  EXPECT_TRUE(collections.contains("shared-collection"));
}

// One process keeps the application's state from line to line: a file chosen in a dialog by one
// command may be inspected by the next, and every line gets its own answer in order.
TEST_F(ArchiveSafety, ABatchKeepsStateAcrossLines) {
  write_file(home_ / "photos" / "a.txt", "chosen");
  auto got = answers(batch({call("inspect_media", {{"path", (home_ / "photos" / "a.txt").string()}}),
                            call("select_media"), "not json",
                            call("inspect_media", {{"path", (home_ / "photos" / "a.txt").string()}})},
                           Json::array({(home_ / "photos" / "a.txt").string()}).dump()));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value("error", ""), "Choose this file again with Open or drag it onto the window.");
  EXPECT_TRUE(got[1].contains("ok"));
  EXPECT_TRUE(got[2].contains("error"));
  ASSERT_TRUE(got[3].contains("ok")) << got[3];
  EXPECT_EQ(got[3]["ok"]["filename"], "a.txt");
}
