// Imports killed with SIGKILL at random points, each in a kv_command process of its own: a killed
// browser backup import leaves index.json as it was (or complete), a killed phone import leaves no
// asset twice, and in both cases a run after the kill brings in everything.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_folder.h"
#include "backup/zip_fixture.h"
#include "catalogue/record_json.h"
#include "commands/command_tool.h"
#include "kvxproof/writer.h"
#include "platform/uuid.h"
#include "support/catalogue_fixtures.h"
#include "support/kill_window.h"
#include "support/media_bytes.h"
#include "support/environment.h"
#include "support/temp_dir.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kvtest::read_file;
using kvtest::write_file;

// Runs go on until this many were killed inside their work, at most kMaxRuns: on a busy machine a
// run may end before its kill more often than the timings of the first run suggest.
constexpr int kWantedKills = 4;
constexpr int kMaxRuns = 30;
constexpr const char* kKey = "phone key";

// One computer: a home with its app data folder, the default Archive root and a temporary folder.
struct Computer {
  kvtest::TempDir home;
  kvtest::TempDir temp;
  fs::path root() const { return home / "roaming" / "com.kestrel.vault" / "archive"; }
  kvtest::EnvironmentOverrides env(const fs::path& chosen) const {
    return {{"APPDATA", (home / "roaming").string()},
            {"LOCALAPPDATA", (home / "local").string()},
            {"HOME", home.path().string()},
            {"TMPDIR", temp.path().string()},
            {"KV_DIALOG_SCRIPT", Json::array({chosen.string()}).dump()}};
  }
  std::vector<std::string> phone_folders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      if (entry.path().filename().string().rfind("kvw-phone-", 0) == 0) names.push_back(entry.path().filename());
    }
    return names;
  }
};

class KilledImports : public ::testing::Test {
 protected:
  // Runs `lines` in one batch process; its answer lines.
  std::vector<std::string> run_batch(const Computer& computer, const std::vector<std::string>& lines, const fs::path& chosen) {
    kvtest::ToolProcess process = kvtest::start_command_batch(lines, computer.env(chosen));
    kvtest::ToolRun run = kvtest::wait_command_tool(process);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return kvtest::answer_lines(run);
  }
  // Starts the batch and kills it after `delay`; false when it had already ended by then.
  bool kill_after(const Computer& computer, const std::vector<std::string>& lines, const fs::path& chosen,
                  std::chrono::microseconds delay) {
    kvtest::ToolProcess process = kvtest::start_command_batch(lines, computer.env(chosen));
    std::this_thread::sleep_for(delay);
    const bool killed = ::kill(process.pid, SIGKILL) == 0;
    kvtest::ToolRun run = kvtest::wait_command_tool(process);
    return killed && run.signal == SIGKILL;
  }
  std::chrono::microseconds timed(const std::function<void()>& body) {
    const auto started = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  }
  static std::string line(const std::string& name) { return Json{{"name", name}, {"args", Json::object()}}.dump(); }

  kvtest::TempDir files_;
};

// A browser backup zip of `count` assets.
fs::path browser_zip(const fs::path& folder, int count) {
  kv::catalogue::ArchiveIndex index;
  index.version = 1;
  for (int i = 0; i < count; ++i) {
    auto asset = kvtest::asset_record(kv::platform::new_uuid_v4(), "col-1", "arc-1");
    asset.sha256 = kvxproof::sha256_hex(std::to_string(i));
    index.assets.push_back(asset);
  }
  std::vector<kvtest::ZipItem> items{kvtest::stored("index.json", kv::catalogue::serialize_index(index))};
  for (const auto& asset : index.assets) {
    const auto package = kvtest::SealedCatalogue::inner_package(asset);
    items.push_back(kvtest::stored("assets/" + asset.id + "/package.kvw", std::string(package.begin(), package.end())));
  }
  std::vector<kvtest::Listed> listed;
  for (const auto& item : items) listed.push_back({item.name, kvxproof::sha256_hex(item.data)});
  items.push_back(kvtest::stored("receipt.json", kvtest::receipt_text(listed)));
  write_file(folder / "browser.zip", kvtest::zip_bytes(items));
  return folder / "browser.zip";
}

TEST_F(KilledImports, AKilledBrowserImportLeavesTheCatalogueAsItWasAndARerunImportsAll) {
  constexpr int kAssets = 150;
  const fs::path zip = browser_zip(files_.path(), kAssets);
  const std::vector<std::string> import{line("import_browser_backup")};
  std::chrono::microseconds whole{0};
  {
    Computer measured;
    run_batch(measured, {line("list_local_archive")}, zip);
    whole = timed([&] { EXPECT_EQ(run_batch(measured, import, zip), std::vector<std::string>{R"({"ok":150})"}); });
  }

  kvtest::KillWindow window(whole);
  int killed = 0;
  for (int run = 0; killed < kWantedKills && run < kMaxRuns; ++run) {
    Computer computer;
    run_batch(computer, {line("list_local_archive")}, zip);
    const std::string before = read_file(computer.root() / "index.json");
    const auto start = kv::catalogue::parse_index(before);
    ASSERT_TRUE(start);
    const std::size_t complete = start->assets.size() + kAssets;
    killed += window.record(kill_after(computer, import, zip, window.next_delay()));
    const std::string after = read_file(computer.root() / "index.json");
    const auto index = kv::catalogue::parse_index(after);
    ASSERT_TRUE(index) << "run " << run << ": " << index.error();
    const bool unchanged = after == before;
    EXPECT_TRUE(unchanged || index->assets.size() == complete) << "run " << run;
    const std::string expected = unchanged ? R"({"ok":150})" : R"({"ok":0})";
    EXPECT_EQ(run_batch(computer, import, zip), std::vector<std::string>{expected}) << "run " << run;
    const auto final_index = kv::catalogue::parse_index(read_file(computer.root() / "index.json"));
    ASSERT_TRUE(final_index);
    EXPECT_EQ(final_index->assets.size(), complete) << "run " << run;
  }
  EXPECT_EQ(killed, kWantedKills);
}

TEST_F(KilledImports, AKilledPhoneImportLeavesNoAssetTwiceAndARerunImportsTheRest) {
  if (!kvtest::keyring_available()) GTEST_SKIP() << "needs the keyring of tools/with-keyring.sh";
  constexpr int kFiles = 6;
  Json manifest = {{"version", 1}, {"key", kKey}, {"files", Json::array()}};
  std::set<std::string> fingerprints;
  fs::create_directories(files_ / "transfer");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".kvxproof";
    write_file(files_ / "src.jpg", kvtest::media_bytes(3u << 20, static_cast<unsigned>(i + 1)));
    auto options = kvxproof::new_package_options("image/jpeg", "Photo " + std::to_string(i), "", "IMG_" + std::to_string(i) + ".jpg");
    options.unlock_key = kKey;
    options.iterations = 1000;
    auto written = kvxproof::write_proof_package(files_ / "src.jpg", files_ / "transfer" / name, options);
    ASSERT_TRUE(written) << written.error();
    fingerprints.insert(written->media_sha256);
    manifest["files"].push_back({{"name", name}, {"fingerprint", written->media_sha256}});
  }
  const fs::path chosen = files_ / "transfer" / "transfer.json";
  write_file(chosen, manifest.dump());
  const std::vector<std::string> lines{line("pick_phone_transfer"), line("import_phone_transfer")};

  std::chrono::microseconds whole{0};
  {
    Computer measured;
    whole = timed([&] { EXPECT_EQ(run_batch(measured, lines, chosen).size(), 2u); });
  }
  kvtest::KillWindow window(whole);
  int killed = 0;
  for (int run = 0; killed < kWantedKills && run < kMaxRuns; ++run) {
    Computer computer;
    killed += window.record(kill_after(computer, lines, chosen, window.next_delay()));
    const auto answers = run_batch(computer, lines, chosen);
    ASSERT_EQ(answers.size(), 2u);
    const Json result = Json::parse(answers[1])["ok"];
    EXPECT_EQ(result["failed"], Json::array()) << "run " << run << ": " << answers[1];
    EXPECT_EQ(result["imported"].size() + result["alreadyPresent"].size(), static_cast<std::size_t>(kFiles)) << "run " << run;

    const auto index = kv::catalogue::parse_index(read_file(computer.root() / "index.json"));
    ASSERT_TRUE(index) << index.error();
    std::multiset<std::string> sealed;
    for (const auto& asset : index->assets) {
      sealed.insert(asset.sha256);
      EXPECT_EQ(asset.source, "kestrelshot") << "run " << run;
      EXPECT_TRUE(asset.title && asset.title->rfind("Photo ", 0) == 0) << "run " << run;
    }
    EXPECT_EQ(std::set<std::string>(sealed.begin(), sealed.end()), fingerprints) << "run " << run;
    EXPECT_EQ(sealed.size(), fingerprints.size()) << "run " << run;
    // The rerun removed what the killed one decrypted.
    EXPECT_EQ(computer.phone_folders(), std::vector<std::string>{}) << "run " << run;
  }
  EXPECT_EQ(killed, kWantedKills);
}

}  // namespace
