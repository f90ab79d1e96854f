// Imports killed with SIGKILL at random points, each in a kv_command process of its own: a killed
// browser backup import leaves index.json as it was (or complete), a killed phone import leaves no
// asset twice, and in both cases a run after the kill brings in everything. A phone import killed
// after sealing files whose records it had not written yet leaves packages that the rerun adopts
// (or removes, when they do not prove whole), so that no package folder is left that no record names.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_folder.h"
#include "backup/phone_journal.h"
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
  fs::path app_data() const { return home / "roaming" / "com.kestrel.vault"; }
  // Package folders in the Archive root that index.json does not name.
  std::set<std::string> unnamed_packages() const {
    const auto index = kv::catalogue::parse_index(read_file(root() / "index.json"));
    std::set<std::string> names;
    if (!index || !fs::is_directory(root() / "assets")) return names;
    for (const auto& entry : fs::directory_iterator(root() / "assets")) names.insert(entry.path().filename());
    for (const auto& asset : index->assets) names.erase(asset.id);
    return names;
  }
  // What the phone imports' journals hold: journals and their files.
  std::vector<std::string> journal_files() const {
    std::vector<std::string> names;
    const fs::path journals = app_data() / kv::backup::kPhoneJournalFolder;
    if (!fs::exists(journals)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(journals)) names.push_back(entry.path().string());
    return names;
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
  // Runs `lines` in one batch process that kills itself right after its `event`-th event; true when
  // it died so.
  bool kill_at_event(const Computer& computer, const std::vector<std::string>& lines, const fs::path& chosen, int event) {
    auto env = computer.env(chosen);
    env.emplace_back("KV_TEST_KILL_AT_EVENT", std::to_string(event));
    kvtest::ToolProcess process = kvtest::start_command_batch(lines, env);
    return kvtest::wait_command_tool(process).signal == SIGKILL;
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

// A phone transfer of `count` proofs of distinct 3 MiB media in `folder`/transfer; its manifest.
struct PhoneTransfer {
  fs::path manifest;
  std::set<std::string> fingerprints;
  std::vector<std::string> listed;  // the fingerprints in manifest order
};

PhoneTransfer phone_transfer(const fs::path& folder, int count) {
  PhoneTransfer transfer;
  Json manifest = {{"version", 1}, {"key", kKey}, {"files", Json::array()}};
  fs::create_directories(folder / "transfer");
  for (int i = 0; i < count; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".kvxproof";
    write_file(folder / "src.jpg", kvtest::media_bytes(3u << 20, static_cast<unsigned>(i + 1)));
    auto options = kvxproof::new_package_options("image/jpeg", "Photo " + std::to_string(i), "", "IMG_" + std::to_string(i) + ".jpg");
    options.unlock_key = kKey;
    options.iterations = 1000;
    auto written = kvxproof::write_proof_package(folder / "src.jpg", folder / "transfer" / name, options);
    EXPECT_TRUE(written) << written.error();
    if (!written) continue;
    transfer.fingerprints.insert(written->media_sha256);
    transfer.listed.push_back(written->media_sha256);
    manifest["files"].push_back({{"name", name}, {"fingerprint", written->media_sha256}});
  }
  transfer.manifest = folder / "transfer" / "transfer.json";
  write_file(transfer.manifest, manifest.dump());
  return transfer;
}

// After a rerun: every file of the transfer sealed once with the phone's marks, the last listed first
// as one seal after another puts them, every package folder named by a record, no journal left and
// nothing decrypted left.
void expect_whole_import(const Computer& computer, const PhoneTransfer& transfer, const std::string& run) {
  const auto index = kv::catalogue::parse_index(read_file(computer.root() / "index.json"));
  ASSERT_TRUE(index) << index.error();
  std::multiset<std::string> sealed;
  for (const auto& asset : index->assets) {
    sealed.insert(asset.sha256);
    EXPECT_EQ(asset.source, "kestrelshot") << run;
    EXPECT_TRUE(asset.title && asset.title->rfind("Photo ", 0) == 0) << run;
  }
  EXPECT_EQ(std::set<std::string>(sealed.begin(), sealed.end()), transfer.fingerprints) << run;
  EXPECT_EQ(sealed.size(), transfer.fingerprints.size()) << run;
  std::vector<std::string> order;
  for (const auto& asset : index->assets) order.push_back(asset.sha256);
  EXPECT_EQ(order, std::vector<std::string>(transfer.listed.rbegin(), transfer.listed.rend())) << run;
  EXPECT_EQ(computer.unnamed_packages(), std::set<std::string>{}) << run;
  EXPECT_EQ(computer.journal_files(), std::vector<std::string>{}) << run;
  EXPECT_EQ(computer.phone_folders(), std::vector<std::string>{}) << run;
}

TEST_F(KilledImports, AKilledPhoneImportLeavesNoAssetTwiceAndARerunImportsTheRest) {
  if (!kvtest::keyring_available()) GTEST_SKIP() << "needs the keyring of tools/with-keyring.sh";
  constexpr int kFiles = 6;
  const PhoneTransfer transfer = phone_transfer(files_.path(), kFiles);
  const fs::path& chosen = transfer.manifest;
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
    expect_whole_import(computer, transfer, "run " + std::to_string(run));
  }
  EXPECT_EQ(killed, kWantedKills);
}

// Killed right after the k-th file was reported stored: its package is whole but index.json does not
// name it yet. The rerun adopts every such package that proves to be its file's (the file is then
// already present) and removes one that does not, sealing its file again.
TEST_F(KilledImports, APackageSealedButNotYetRecordedIsAdoptedWhenWholeAndRemovedOtherwise) {
  if (!kvtest::keyring_available()) GTEST_SKIP() << "needs the keyring of tools/with-keyring.sh";
  constexpr int kFiles = 4;
  const PhoneTransfer transfer = phone_transfer(files_.path(), kFiles);
  const std::vector<std::string> lines{line("pick_phone_transfer"), line("import_phone_transfer")};
  for (const bool damaged : {false, true}) {
    for (int stored = 1; stored <= kFiles; ++stored) {
      const std::string run = (damaged ? "damaged, " : "whole, ") + std::to_string(stored) + " stored";
      Computer computer;
      // Events: checking 1, storing 1, checking 2, storing 2, ...
      ASSERT_TRUE(kill_at_event(computer, lines, transfer.manifest, 2 * stored)) << run;
      const auto killed_index = kv::catalogue::parse_index(read_file(computer.root() / "index.json"));
      ASSERT_TRUE(killed_index) << run << ": " << killed_index.error();
      const std::set<std::string> unnamed = computer.unnamed_packages();
      ASSERT_FALSE(unnamed.empty()) << run;
      EXPECT_EQ(killed_index->assets.size() + unnamed.size(), static_cast<std::size_t>(stored)) << run;
      if (damaged) {
        for (const std::string& id : unnamed) fs::remove(computer.root() / "assets" / id / "package.kvw");
      }

      const auto answers = run_batch(computer, lines, transfer.manifest);
      ASSERT_EQ(answers.size(), 2u) << run;
      const Json result = Json::parse(answers[1])["ok"];
      EXPECT_EQ(result["failed"], Json::array()) << run << ": " << answers[1];
      const std::size_t present = damaged ? killed_index->assets.size() : static_cast<std::size_t>(stored);
      EXPECT_EQ(result["alreadyPresent"].size(), present) << run << ": " << answers[1];
      EXPECT_EQ(result["imported"].size(), kFiles - present) << run << ": " << answers[1];
      const auto index = kv::catalogue::parse_index(read_file(computer.root() / "index.json"));
      ASSERT_TRUE(index) << run;
      for (const std::string& id : unnamed) {
        const bool named = std::any_of(index->assets.begin(), index->assets.end(), [&](const auto& a) { return a.id == id; });
        EXPECT_EQ(named, !damaged) << run << ": " << id;
      }
      expect_whole_import(computer, transfer, run);
    }
  }
}

}  // namespace
