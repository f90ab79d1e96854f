// Backups and restores killed with SIGKILL at random points, each in a kv_command process of its own
// against the real keyring: whatever moment the kill hits, a backup folder either validates complete
// or does not validate at all, and index.json parses and lists none or all of the restored assets,
// each with a package that opens. A run after the kill completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_entry.h"
#include "catalogue/layout.h"
#include "catalogue/record_json.h"
#include "commands/command_tool.h"
#include "support/kill_window.h"
#include "support/media_bytes.h"
#include "support/environment.h"
#include "support/temp_dir.h"
#include "vault/envelope.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kvtest::read_file;
using kvtest::write_file;

// Runs go on until this many were killed inside their work, at most kMaxRuns: on a busy machine a
// run may end before its kill more often than the timings of the first run suggest.
constexpr int kWantedKills = 9;
constexpr int kMaxRuns = 60;

// One computer: a home with its app data folder and the default Archive root.
struct Computer {
  kvtest::TempDir home;
  fs::path root() const { return home / "roaming" / "com.kestrel.vault" / "archive"; }
  kvtest::EnvironmentOverrides env(const fs::path& chosen_folder) const {
    return {{"APPDATA", (home / "roaming").string()},
            {"LOCALAPPDATA", (home / "local").string()},
            {"HOME", home.path().string()},
            {"KV_DIALOG_SCRIPT", Json::array({chosen_folder.string()}).dump()}};
  }
};

kvtest::ToolRun run_to_end(const Computer& computer, const std::string& name, const fs::path& folder) {
  return kvtest::run_command_tool(name, "{}", computer.env(folder));
}

// The paths a backup folder's receipt lists, in its order.
std::string receipt_paths(const fs::path& folder) {
  const Json receipt = Json::parse(read_file(folder / "receipt.json"));
  std::string paths;
  for (const auto& item : receipt["files"]) paths += item["path"].get<std::string>() + " ";
  return paths;
}

// Starts the command and kills it after `delay`; false when it had already ended by then.
bool kill_after(const Computer& computer, const std::string& name, const fs::path& folder, std::chrono::microseconds delay) {
  kvtest::ToolProcess process = kvtest::start_command_tool(name, "{}", computer.env(folder));
  std::this_thread::sleep_for(delay);
  const bool killed = ::kill(process.pid, SIGKILL) == 0;
  kvtest::ToolRun run = kvtest::wait_command_tool(process);
  return killed && run.signal == SIGKILL;
}

// A catalogue with a large sealed original and a small one, sealed through the commands.
class KilledBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kvtest::keyring_available()) GTEST_SKIP() << "needs the keyring of tools/with-keyring.sh";
    // The Archive root is a read root, so files placed there seal without a dialog.
    const fs::path incoming = source_.root() / "incoming";
    write_file(incoming / "large.txt", kvtest::media_bytes(48u << 20, 4));
    write_file(incoming / "small.jpg", kvtest::media_bytes(30000, 5));
    std::vector<std::string> lines;
    for (const char* name : {"large.txt", "small.jpg"}) {
      lines.push_back(Json{{"name", "seal_media_file"},
                           {"args", {{"path", (incoming / name).string()}, {"collectionId", "c1"}, {"collectionName", "Inbox"}}}}
                          .dump());
    }
    kvtest::ToolProcess batch = kvtest::start_command_batch(lines, source_.env(backup_.path()));
    kvtest::ToolRun sealed = kvtest::wait_command_tool(batch);
    for (const auto& answer : kvtest::answer_lines(sealed)) ASSERT_TRUE(Json::parse(answer).contains("ok")) << answer;
    const Json index = Json::parse(read_file(source_.root() / "index.json"));
    for (const auto& asset : index["assets"]) ids_.insert(asset["id"].get<std::string>());
    ASSERT_EQ(ids_.size(), 2u);
  }



  std::chrono::microseconds timed_run(const Computer& computer, const std::string& name, const fs::path& folder,
                                      const std::string& expected) {
    const auto started = std::chrono::steady_clock::now();
    kvtest::ToolRun run = run_to_end(computer, name, folder);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, expected + "\n");
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  }

  Computer source_;
  kvtest::TempDir backup_;
  std::set<std::string> ids_;
};

TEST_F(KilledBackups, AKilledBackupNeverLeavesAPartialFolderThatValidates) {
  const fs::path folder = backup_ / "backup";
  fs::create_directory(folder);
  const std::string answer = Json(folder.string()).dump();
  auto whole = timed_run(source_, "backup_archive_collection", folder, answer);
  const std::string complete_receipt_paths = receipt_paths(folder);

  kvtest::KillWindow window(whole);
  int killed = 0;
  for (int run = 0; killed < kWantedKills && run < kMaxRuns; ++run) {
    killed += window.record(kill_after(source_, "backup_archive_collection", folder, window.next_delay()));
    auto listed = kv::backup::validate_archive_backup(folder);
    if (listed) {
      EXPECT_EQ(receipt_paths(folder), complete_receipt_paths) << "run " << run;
    }
  }
  EXPECT_EQ(killed, kWantedKills);
  timed_run(source_, "backup_archive_collection", folder, answer);
  EXPECT_TRUE(kv::backup::validate_archive_backup(folder));
}

TEST_F(KilledBackups, AKilledRestoreLeavesNoneOrAllAssetsAndARerunCompletes) {
  const fs::path folder = backup_ / "backup";
  fs::create_directory(folder);
  timed_run(source_, "backup_archive_collection", folder, Json(folder.string()).dump());
  std::chrono::microseconds whole{0};
  {
    Computer measured;
    whole = timed_run(measured, "restore_archive_collection", folder, "2");
  }

  kvtest::KillWindow window(whole);
  int killed = 0;
  for (int run = 0; killed < kWantedKills && run < kMaxRuns; ++run) {
    Computer other;
    killed += window.record(kill_after(other, "restore_archive_collection", folder, window.next_delay()));
    std::set<std::string> restored;
    if (fs::exists(other.root() / "index.json")) {
      auto index = kv::catalogue::parse_index(read_file(other.root() / "index.json"));
      ASSERT_TRUE(index) << "run " << run << ": " << index.error();
      for (const auto& asset : index->assets) {
        restored.insert(asset.id);
        const kv::platform::Beneath package{other.root(), fs::path("assets") / asset.id};
        EXPECT_TRUE(kv::vault::open_package_envelope(package)) << "run " << run;
        EXPECT_TRUE(fs::exists(package.full() / "original.kvxproof")) << "run " << run;
        EXPECT_TRUE(fs::exists(package.full() / "original.key")) << "run " << run;
      }
    }
    EXPECT_TRUE(restored.empty() || restored == ids_) << "run " << run;
    timed_run(other, "restore_archive_collection", folder, restored.empty() ? "2" : "0");
    const auto after = kv::catalogue::parse_index(read_file(other.root() / "index.json"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->assets.size(), 2u);
  }
  EXPECT_EQ(killed, kWantedKills);
}

}  // namespace
