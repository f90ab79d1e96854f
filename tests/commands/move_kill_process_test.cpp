// Moves killed with SIGKILL: each move runs in a kv_command process of its own on a dozen real
// packages, killed right after each of its events and at random instants, within one file system
// and across two (a tmpfs in a private mount namespace). After every kill index.json must parse and
// every asset's package must open where index.json says, its sealed original matching the seal;
// and the interrupted move must complete when the same request runs again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/move_fixture.h"
#include "catalogue/locations.h"
#include "catalogue/mount_namespace.h"
#include "commands/command_tool.h"
#include "kvxproof/crypto.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kv::catalogue::Archive;
using kv::catalogue::Asset;
using kvtest::MoveCatalogue;
using kvtest::TempDir;

namespace {

constexpr int kPackages = 12;

// A dozen sealed packages in the Welcome Archive, and the credential store they were sealed with
// written where kv_command reads it.
class KillFixture {
 public:
  KillFixture() {
    const Archive welcome = catalogue_.welcome();
    for (int i = 0; i < kPackages; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      assets_.push_back(catalogue_.seal_into(welcome, name, std::string(20'000 + 997 * i, static_cast<char>('a' + i))));
    }
    kvtest::write_tool_credentials(catalogue_.memory(), credentials_ / "store.tsv");
  }

  MoveCatalogue& catalogue() { return catalogue_; }
  const std::vector<Asset>& assets() const { return assets_; }

  // Runs one command, killed right after its `kill_at`-th event (0: never) or, with a delay, at that
  // instant after its start.
  kvtest::ToolRun run(const std::string& name, const Json& args, int kill_at = 0,
                      std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    kvtest::EnvironmentOverrides env{{"KV_TEST_CREDENTIALS", (credentials_ / "store.tsv").string()}};
    if (kill_at > 0) env.emplace_back("KV_TEST_KILL_AT_EVENT", std::to_string(kill_at));
    kvtest::ToolProcess process = kvtest::start_command_tool(name, args.dump(), env);
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(process.pid, SIGKILL);
    }
    return kvtest::wait_command_tool(process);
  }

  // Empty when index.json parses and every asset's package is whole where it names it.
  std::string check() {
    auto index = kv::catalogue::load_index(catalogue_.root());
    if (!index) return "index.json: " + index.error();
    if (index->assets.size() != assets_.size()) return "assets were lost from index.json";
    for (const Asset& asset : index->assets) {
      auto folder = kv::catalogue::package_dir(catalogue_.root(), index->archives, asset);
      if (!folder) return asset.filename + ": " + folder.error();
      if (auto opened = kv::vault::open_package_envelope(*folder); !opened) return asset.filename + ": " + opened.error();
      if (auto broken = original_matches(*folder, asset); !broken.empty()) return asset.filename + ": " + broken;
    }
    return "";
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> ids;
    for (const Asset& asset : assets_) ids.push_back(asset.id);
    return ids;
  }

 private:
  // verify_moved_original, remembered by the bytes it read: the check derives the unlock key the
  // slow way, and most packages are byte for byte the ones checked after the previous kill.
  std::string original_matches(const kv::platform::Beneath& folder, const Asset& asset) {
    const std::string sealed = kvtest::read_file(folder.full() / "original.kvxproof");
    if (sealed.empty()) return "no sealed original";
    const std::string key = kvtest::read_file(folder.full() / "original.key");
    const std::string bytes_read = kvxproof::sha256_hex(sealed) + kvxproof::sha256_hex(key) + asset.sha256;
    if (auto known = verified_.find(bytes_read); known != verified_.end()) return known->second;
    auto store = catalogue_.store();
    auto verified = kv::vault::verify_moved_original(store, folder, asset.sha256);
    return verified_[bytes_read] = verified ? "" : verified.error();
  }

  std::map<std::string, std::string> verified_;  // bytes read -> the check's answer
  MoveCatalogue catalogue_;
  TempDir credentials_;
  std::vector<Asset> assets_;
};

std::string describe(const kvtest::ToolRun& run) {
  return "exit " + std::to_string(run.exit_code) + " signal " + std::to_string(run.signal) + ": " + run.out;
}

// Kill points: after events 1, 1 + step, ... up to `events`, then `random_runs` random instants up to
// `longest` after the start.
struct KillPlan {
  int events;
  int step;
  int random_runs;
  std::chrono::microseconds longest;
};

std::vector<std::pair<int, std::optional<std::chrono::microseconds>>> kill_points(const KillPlan& plan) {
  std::vector<std::pair<int, std::optional<std::chrono::microseconds>>> points;
  for (int event = 1; event <= plan.events; event += plan.step) points.emplace_back(event, std::nullopt);
  if (points.empty() || points.back().first != plan.events) points.emplace_back(plan.events, std::nullopt);
  std::mt19937 random(20240501);
  std::uniform_int_distribution<long> instant(0, plan.longest.count());
  for (int i = 0; i < plan.random_runs; ++i) points.emplace_back(0, std::chrono::microseconds(instant(random)));
  return points;
}

// The Archive move killed at each point, then run again to completion; the next point moves it the
// other way, so both directions meet every kind of kill.
std::string kill_archive_moves(KillFixture& fixture, const std::string& location_id, const KillPlan& plan) {
  const std::string archive_id = fixture.catalogue().welcome().id;
  const Json there{{"archiveId", archive_id}, {"locationId", location_id}};
  const Json back{{"archiveId", archive_id}, {"locationId", nullptr}};
  bool outward = true;
  for (const auto& [event, instant] : kill_points(plan)) {
    const std::string at = std::string(outward ? "outward" : "back") + " at " +
                           (instant ? std::to_string(instant->count()) + " us" : "event " + std::to_string(event));
    const Json& args = outward ? there : back;
    outward = !outward;
    const kvtest::ToolRun killed = fixture.run("set_archive_storage", args, event, instant);
    if (killed.signal != SIGKILL && killed.exit_code != 0) return "killed run " + at + ": " + describe(killed);
    if (auto broken = fixture.check(); !broken.empty()) return "after a kill " + at + ": " + broken;
    const kvtest::ToolRun again = fixture.run("set_archive_storage", args);
    if (again.exit_code != 0) return "re-run after a kill " + at + ": " + describe(again);
    if (auto broken = fixture.check(); !broken.empty()) return "after the re-run " + at + ": " + broken;
  }
  return "";
}

// Every asset moved into `target` or back (alternating), killed at each point and then finished by
// the same request: what the kill left at the targets is the finishing run's to take over or clear.
std::string kill_asset_moves(KillFixture& fixture, const Archive& target, const KillPlan& plan) {
  const Json there{{"assetIds", fixture.ids()}, {"archiveId", target.id}};
  const Json back{{"assetIds", fixture.ids()}, {"archiveId", fixture.catalogue().welcome().id}};
  bool outward = true;
  for (const auto& [event, instant] : kill_points(plan)) {
    const std::string at = std::string(outward ? "outward" : "back") + " at " +
                           (instant ? std::to_string(instant->count()) + " us" : "event " + std::to_string(event));
    const Json& args = outward ? there : back;
    outward = !outward;
    const kvtest::ToolRun killed = fixture.run("move_assets_to_archive", args, event, instant);
    if (killed.signal != SIGKILL && killed.exit_code != 0) return "killed run " + at + ": " + describe(killed);
    if (auto broken = fixture.check(); !broken.empty()) return "after a kill " + at + ": " + broken;
    const kvtest::ToolRun finish = fixture.run("move_assets_to_archive", args);
    if (finish.exit_code != 0) return "finishing run " + at + ": " + describe(finish);
    if (auto broken = fixture.check(); !broken.empty()) return "after finishing " + at + ": " + broken;
  }
  return "";
}

// 12 packages: 3 events each and one at the end. A step of 5 meets each of the three events of a
// package at several places in the run.
constexpr KillPlan kArchivePlan{3 * kPackages + 1, 5, 4, std::chrono::microseconds(400'000)};

TEST(MoveKills, ArchiveMoveWithinOneFileSystem) {
  KillFixture fixture;
  TempDir drive;
  fs::create_directories(drive / "photos");
  auto location = kv::catalogue::add_storage_location_at(fixture.catalogue().root().app_data, drive / "photos", std::nullopt);
  ASSERT_TRUE(location) << location.error();
  EXPECT_EQ(kill_archive_moves(fixture, location->location.id, kArchivePlan), "");
}

TEST(MoveKills, ArchiveMoveAcrossFileSystems) {
  TempDir volume;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::mount_tmpfs(volume.path(), "size=64m"); !failed.empty()) return failed;
    KillFixture fixture;
    fs::create_directories(volume / "photos");
    auto location = kv::catalogue::add_storage_location_at(fixture.catalogue().root().app_data, volume / "photos", std::nullopt);
    if (!location) return location.error();
    return kill_archive_moves(fixture, location->location.id, kArchivePlan);
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

TEST(MoveKills, AssetMovesWithinOneFileSystem) {
  KillFixture fixture;
  TempDir drive;
  fs::create_directories(drive / "photos");
  const Archive stored = fixture.catalogue().add_archive("Stored", drive / "photos");
  // Linked moves send only their "done" events, after the save: most kills are random instants.
  EXPECT_EQ(kill_asset_moves(fixture, stored, KillPlan{kPackages, 5, 8, std::chrono::microseconds(60'000)}), "");
}

TEST(MoveKills, AssetMovesAcrossFileSystems) {
  TempDir volume;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::mount_tmpfs(volume.path(), "size=64m"); !failed.empty()) return failed;
    KillFixture fixture;
    fs::create_directories(volume / "photos");
    const Archive stored = fixture.catalogue().add_archive("Stored", volume / "photos");
    // Each copied package: "copying", "checking", then "done" after the save.
    return kill_asset_moves(fixture, stored, KillPlan{3 * kPackages, 5, 4, std::chrono::microseconds(400'000)});
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

}  // namespace
