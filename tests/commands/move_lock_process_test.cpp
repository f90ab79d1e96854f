// A move and a writer of package folders in two processes at once, each started at a pause point of
// the other while that one holds the package-move lock: the test's process waits until the other
// process waits for a lock or has ended, and only then goes on. With the lock, the later one waits
// and then works on the catalogue the earlier one left; without it, one works on places the other is
// filling or emptying. Afterwards every record must name a package that opens, and every package
// folder must belong to exactly one record.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/archive_move.h"
#include "archive/asset_move.h"
#include "archive/move_fixture.h"
#include "catalogue/locations.h"
#include "catalogue/mount_namespace.h"
#include "commands/command_tool.h"
#include "vault/seal.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kv::catalogue::Archive;
using kv::catalogue::Asset;
using kvtest::MoveCatalogue;
using kvtest::TempDir;

namespace {

// Whether `pid` waits for an flock now: /proc/locks marks a waiter with "->" before its lock, e.g.
// "1: -> FLOCK  ADVISORY  WRITE 4711 00:2b:1234 0 EOF".
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, arrow, kind, advisory, mode, owner;
    words >> number >> arrow >> kind >> advisory >> mode >> owner;
    if (arrow == "->" && owner == std::to_string(pid)) return true;
  }
  return false;
}

// Whether `pid` has ended, leaving it to be collected later.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A sealed catalogue, the credentials written for kv_command, and the other process.
class Beside {
 public:
  Beside() {
    const Archive welcome = catalogue_.welcome();
    for (int i = 0; i < 3; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      assets_.push_back(catalogue_.seal_into(welcome, name, std::string(200'000 + 997 * i, static_cast<char>('a' + i))));
    }
    kvtest::write_tool_credentials(catalogue_.memory(), credentials_ / "store.tsv");
  }

  MoveCatalogue& catalogue() { return catalogue_; }
  const std::vector<Asset>& assets() const { return assets_; }

  // Starts `name` with `args` in a process of its own and returns once it waits for a lock or has
  // ended (a minute at most: then every_package_once says so). Called at a pause point of this
  // process, while it holds its locks.
  void start_other(const std::string& name, const Json& args) {
    other_ = kvtest::start_command_tool(name, args.dump(), {{"KV_TEST_CREDENTIALS", (credentials_ / "store.tsv").string()}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!waits_for_a_lock(other_.pid) && !has_ended(other_.pid)) {
      if (std::chrono::steady_clock::now() > deadline) {
        failure_ = "the other process neither waited for a lock nor ended";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling for a state, not waiting out a race
    }
  }

  // Events that start the other process at the first "copying" step.
  kv::platform::Events starting_at_first_copy(const std::string& name, const Json& args) {
    kv::platform::Events events;
    events.emit = [this, name, args](const std::string&, const kv::platform::EventPayload& payload) {
      if (payload["step"] == "copying" && other_.pid <= 0) start_other(name, args);
    };
    return events;
  }

  // Empty when the other process was started and succeeded; else what went wrong.
  std::string other_answer() {
    if (other_.pid <= 0) return "the other process was never started";
    const kvtest::ToolRun run = kvtest::wait_command_tool(other_);
    if (run.exit_code != 0) return "the other process failed: " + run.out;
    return "";
  }

  // Empty when each of `expected` assets has a record naming a whole package, and every entry of the
  // `assets_folders` is the package folder of exactly one record (nothing left behind or copied twice).
  std::string every_package_once(const std::vector<fs::path>& assets_folders, std::size_t expected) {
    if (!failure_.empty()) return failure_;
    const auto index = catalogue_.index();
    if (index.assets.size() != expected) return "index.json names " + std::to_string(index.assets.size()) + " assets";
    std::vector<fs::path> named;
    for (const Asset& asset : index.assets) {
      if (auto broken = catalogue_.package_whole(asset.id); !broken.empty()) return asset.filename + ": " + broken;
      named.push_back(kv::catalogue::package_dir(catalogue_.root(), index.archives, asset)->full());
    }
    std::size_t folders = 0;
    for (const fs::path& folder : assets_folders) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        ++folders;
        if (std::find(named.begin(), named.end(), entry.path()) == named.end()) return "no record names " + entry.path().string();
      }
    }
    if (folders != named.size()) return std::to_string(folders) + " package folders for " + std::to_string(named.size()) + " records";
    return "";
  }

 private:
  MoveCatalogue catalogue_;
  TempDir credentials_;
  std::vector<Asset> assets_;
  kvtest::ToolProcess other_;
  std::string failure_;
};

// An Archive move started while a seal into that Archive has written its sealed original: the move
// must wait for the seal, then move its package with the others.
TEST(MoveLocks, AnArchiveMoveBesideASealWaitsAndTakesTheNewPackageAlong) {
  Beside beside;
  MoveCatalogue& catalogue = beside.catalogue();
  const Archive welcome = catalogue.welcome();
  TempDir drive;
  fs::create_directories(drive / "photos");
  auto location = kv::catalogue::add_storage_location_at(catalogue.root().app_data, drive / "photos", std::nullopt);
  ASSERT_TRUE(location) << location.error();
  const fs::path incoming = catalogue.root() / "incoming" / "new.txt";
  kvtest::write_file(incoming, "sealed beside a move");

  auto store = catalogue.store();
  kv::vault::SealServices services{store, {}, [&](const kv::platform::Beneath&) {
                                     beside.start_other("set_archive_storage",
                                                        Json{{"archiveId", welcome.id}, {"locationId", location->location.id}});
                                   }};
  auto sealed = kv::vault::seal_into_archive(services, catalogue.root(), incoming, welcome.id, {}, std::nullopt);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(beside.other_answer(), "");
  EXPECT_EQ(catalogue.index().archives.front().storage_location_id, location->location.id);
  EXPECT_EQ(beside.every_package_once({catalogue.root() / "assets", drive / "photos" / "KestrelVault Archive" / "assets"},
                                      beside.assets().size() + 1),
            "");
}

// A second asset move, by collection, of an asset the first move (by Archive) is copying to another
// file system: it must wait, then move the asset on from where the first move put it.
TEST(MoveLocks, ASecondAssetMoveBesideAnAssetMoveStartsFromItsResult) {
  TempDir volume;
  TempDir drive;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::mount_tmpfs(volume.path(), "size=64m"); !failed.empty()) return failed;
    Beside beside;
    MoveCatalogue& catalogue = beside.catalogue();
    fs::create_directories(volume / "far");
    fs::create_directories(drive / "near");
    const Archive far = catalogue.add_archive("Far", volume / "far");
    const Archive near = catalogue.add_archive("Near", drive / "near");
    const std::vector<std::string> ids{beside.assets()[0].id, beside.assets()[1].id};

    const kv::platform::Events events = beside.starting_at_first_copy(
        "move_assets", Json{{"assetIds", {ids[0]}}, {"collectionId", near.collection_id}});
    auto store = catalogue.store();
    auto moved = kv::archive::move_assets_to_archive_task(kv::archive::MoveServices{store, &events}, catalogue.root(), ids, far.id);
    if (!moved) return "the first move: " + moved.error();
    if (auto failed = beside.other_answer(); !failed.empty()) return failed;
    if (auto broken = beside.every_package_once({catalogue.root() / "assets", volume / "far" / "KestrelVault Archive" / "assets",
                                                 drive / "near" / "KestrelVault Archive" / "assets"},
                                                beside.assets().size());
        !broken.empty()) {
      return broken;
    }
    const auto index = catalogue.index();
    for (const Asset& asset : index.assets) {
      if (asset.id == ids[0] && asset.archive_id != near.id) return "the second move did not take the asset to Near";
      if (asset.id == ids[1] && asset.archive_id != far.id) return "the first move did not take its other asset to Far";
    }
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

}  // namespace
