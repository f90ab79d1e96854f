// scan_bench [bytes] [rounds] [folder]: scans originals of `bytes` in all (default 1 GiB) spread over
// 200 files through the command frame (scan_originals, every original unchanged) and compares it
// with `openssl dgst -sha256` hashing the same files in one process. Both read from the page cache:
// every file is hashed once before the first round.
//
// Every round runs both sides back to back, alternating which goes first; the printed ratio is the
// median of the per-round ratios. Target: scan <= 1.2x openssl. Exits 1 when it is missed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalogue/store.h"
#include "commands/frame.h"
#include "platform/files.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;
using kvbench::give_up;
using kvbench::median;
using kvbench::time_pair;

constexpr double kOpensslTarget = 1.2;
constexpr int kFiles = 200;

// The originals and a catalogue whose assets were sealed from them.
struct Originals {
  Originals(const fs::path& folder, std::uint64_t total_bytes) : app_data(folder / "appdata") {
    fs::create_directories(folder / "originals");
    kv::platform::Places places({app_data, std::nullopt, std::nullopt});
    auto root = kv::catalogue::archive_root(places);
    if (!root) give_up("root", root.error());
    auto lock = kv::catalogue::CatalogueLock::take(*root);
    if (!lock) give_up("lock", lock.error());
    auto index = kv::catalogue::load_or_create_index(*root);
    if (!index) give_up("catalogue", index.error());
    const kv::catalogue::Archive& archive = index->archives.at(0);
    for (int i = 0; i < kFiles; ++i) {
      fs::path file = folder / "originals" / ("original-" + std::to_string(i) + ".mov");
      kvbench::write_media(file, total_bytes / kFiles + static_cast<std::uint64_t>(i));
      auto digest = kv::platform::sha256_file(file);
      if (!digest) give_up("digest", digest.error());
      kv::catalogue::Asset asset;
      asset.id = "asset-" + std::to_string(i);
      asset.collection_id = archive.collection_id;
      asset.archive_id = archive.id;
      asset.filename = file.filename().string();
      asset.byte_size = digest->byte_count;
      asset.sha256 = digest->sha256;
      asset.source_path = file.string();
      index->assets.push_back(std::move(asset));
      files.push_back(file.string());
    }
    if (auto written = kv::catalogue::write_index(*root, *index); !written) give_up("write", written.error());
  }

  void scan() {
    kv::commands::App app;
    app.place_overrides = {app_data, std::nullopt, std::nullopt};
    kv::commands::CommandFrame frame(app, kv::commands::build_command_table());
    auto answer = frame.call("scan_originals", kv::commands::Json::object());
    if (!answer) give_up("scan_originals", answer.error());
    if (answer->text != "[]") give_up("scan_originals", "an unchanged original was reported: " + answer->text);
  }

  void openssl() const {
    std::vector<char*> argv = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256")};
    for (const std::string& file : files) argv.push_back(const_cast<char*>(file.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    if (::posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ) != 0) give_up("openssl", "spawn");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("openssl", "exit status");
  }

  fs::path app_data;
  std::vector<std::string> files;
};

}  // namespace

int main(int argc, char** argv) {
  const kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  const kvbench::BenchFolder folder(args.parent, "kvscanbench");
  Originals originals(folder.path, args.media_bytes);
  originals.scan();  // warm-up: the first load of the catalogue and the page cache

  std::vector<double> ratios, scan_times, openssl_times;
  for (int round = 0; round < args.rounds; ++round) {
    double scanned = 0, hashed = 0;
    time_pair(round, [&] { originals.scan(); }, [&] { originals.openssl(); }, scanned, hashed);
    ratios.push_back(scanned / hashed);
    scan_times.push_back(scanned);
    openssl_times.push_back(hashed);
  }

  const double ratio = median(ratios);
  std::printf("originals              %d files, %.2f GiB\n", kFiles,
              static_cast<double>(args.media_bytes) / static_cast<double>(std::uint64_t{1} << 30));
  std::printf("scan_originals         %.3f s median of %zu\n", median(scan_times), scan_times.size());
  std::printf("openssl dgst -sha256   %.3f s median of %zu\n", median(openssl_times), openssl_times.size());
  std::printf("scan / openssl         %.2fx median of per-round ratios (target <= %.1fx)\n", ratio, kOpensslTarget);
  const bool met = ratio <= kOpensslTarget;
  std::printf("%s\n", met ? "targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}
