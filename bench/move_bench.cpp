// move_bench [media bytes] [rounds] [folder] [other file system]: two measurements of package moves.
//
// 1. An Archive holding packages of `media bytes` in all (default 1 GiB, in 8 packages) moved through
//    the command frame (set_archive_storage) from `folder` (default: the temporary folder) onto a
//    storage location on another file system (default /dev/shm), against `cp -r` of the same
//    package folders plus `sync`. The move also proves every copy. Per round (default 3) both run,
//    alternating which goes first; the median ratio is printed (target: move <= 2.5x copy).
// 2. One asset moved within one volume (move_assets_to_archive into an Archive on a storage path of
//    the same file system and back), for a 10 MiB package and a package of `media bytes`: the median
//    times of the two (target: within 1.5x of each other, as no byte of the package is copied).
//
// Everything lives in private folders (app data included) with an in-memory credential store, and is
// removed at the end. Exits 1 when a target is missed.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalogue/access.h"
#include "catalogue/locations.h"
#include "catalogue/store.h"
#include "commands/frame.h"
#include "platform/credential_store.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;
using kvbench::give_up;
using kvbench::timed;
using kvbench::median;
using kv::commands::Json;

constexpr double kArchiveMoveTarget = 2.5;
constexpr double kAssetMoveTarget = 1.5;
constexpr int kArchivePackages = 8;
constexpr std::uint64_t kSmallPackage = 10ull * 1024 * 1024;

void run_program(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) give_up(argv[0], "cannot start");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up(argv[0], "failed");
}

// One App with its own app data folder, an in-memory store, and the frame that runs commands on it.
struct Bench {
  explicit Bench(const fs::path& base) {
    app.credential_store = memory.store();
    app.place_overrides.app_data = base / "appdata";
    app.place_overrides.home = base / "home";
    fs::create_directories(base / "home");
    kv::platform::Places places(app.place_overrides);
    auto found = kv::catalogue::archive_root(places);
    if (!found) give_up("archive root", found.error());
    root = *found;
  }

  Json call(const std::string& name, const Json& args) {
    auto reply = frame.call(name, args);
    if (!reply) give_up(name.c_str(), reply.error());
    return Json::parse(reply->text);
  }

  kv::catalogue::ArchiveIndex index() {
    auto loaded = kv::catalogue::load_index(root);
    if (!loaded) give_up("catalogue", loaded.error());
    return *loaded;
  }

  // Seals a fresh media file of `bytes` into the first collection; its asset id.
  std::string seal(const fs::path& folder, const std::string& name, std::uint64_t bytes) {
    const fs::path media = folder / name;
    kvbench::write_media(media, bytes);
    kv::catalogue::allow_read(app.read_allow_list, media);
    const auto collection = index().collections.at(0);
    const Json asset = call("seal_media_file", {{"path", media.string()}, {"collectionId", collection.id},
                                                {"collectionName", collection.name}});
    fs::remove(media);
    return asset["id"];
  }

  std::string location_at(const fs::path& folder) {
    fs::create_directories(folder);
    auto added = kv::catalogue::add_storage_location_at(root.app_data, folder, root.home);
    if (!added) give_up("storage location", added.error());
    return added->location.id;
  }

  kv::platform::InMemoryCredentialStore memory;
  kv::commands::App app;
  kv::commands::CommandFrame frame{app, kv::commands::build_command_table()};
  kv::catalogue::Root root;
};

bool archive_move(const kvbench::BenchArgs& args, const fs::path& base, const fs::path& other) {
  Bench bench(base);
  kvbench::BenchFolder far(other, "kv-move-bench");
  const std::string archive_id = bench.index().archives.at(0).id;
  for (int i = 0; i < kArchivePackages; ++i) {
    bench.seal(base, "part" + std::to_string(i) + ".mp4", args.media_bytes / kArchivePackages);
  }
  const std::string location = bench.location_at(far.path / "photos");
  const fs::path copy_target = far.path / "copied";

  std::vector<double> ratios, moves, copies;
  for (int round = 0; round < args.rounds; ++round) {
    const auto move = [&] { bench.call("set_archive_storage", {{"archiveId", archive_id}, {"locationId", location}}); };
    const auto move_back = [&] { bench.call("set_archive_storage", {{"archiveId", archive_id}, {"locationId", nullptr}}); };
    // The packages lie in the Archive root whenever cp runs, as they do when the move starts.
    const auto copy = [&] {
      run_program({"cp", "-r", (bench.root / "assets").string(), copy_target.string()});
      ::sync();
    };
    double move_seconds = 0, copy_seconds = 0;
    ::sync();
    if (round % 2 == 0) {
      copy_seconds = timed(copy);
      fs::remove_all(copy_target);
      move_seconds = timed(move);
      move_back();
    } else {
      move_seconds = timed(move);
      move_back();
      copy_seconds = timed(copy);
      fs::remove_all(copy_target);
    }
    moves.push_back(move_seconds);
    copies.push_back(copy_seconds);
    ratios.push_back(move_seconds / copy_seconds);
  }
  const double ratio = median(ratios);
  std::printf("archive move (%d packages, %llu bytes, across file systems)\n", kArchivePackages,
              static_cast<unsigned long long>(args.media_bytes));
  std::printf("  set_archive_storage    %.3f s\n", median(moves));
  std::printf("  cp -r + sync           %.3f s\n", median(copies));
  std::printf("  ratio                  %.2f (target <= %.1f) %s\n", ratio, kArchiveMoveTarget,
              ratio <= kArchiveMoveTarget ? "ok" : "MISSED");
  return ratio <= kArchiveMoveTarget;
}

// Median time of moving one asset into the stored Archive and back, each way timed.
double asset_move_seconds(Bench& bench, const std::string& asset_id, const std::string& there, const std::string& back,
                          int rounds) {
  std::vector<double> times;
  // Sealing leaves the package's bytes to be written back; a journal commit would charge them to the
  // first move.
  ::sync();
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& archive : {there, back}) {
      times.push_back(timed([&] { bench.call("move_assets_to_archive", {{"assetIds", {asset_id}}, {"archiveId", archive}}); }));
    }
  }
  return median(times);
}

bool asset_move(const kvbench::BenchArgs& args, const fs::path& base) {
  Bench bench(base);
  const auto welcome = bench.index().archives.at(0);
  const std::string small = bench.seal(base, "small.mp4", kSmallPackage);
  const std::string large = bench.seal(base, "large.mp4", args.media_bytes);
  const std::string location = bench.location_at(base / "stored");
  const Json stored = bench.call("create_archive", {{"name", "Stored"}, {"collectionId", welcome.collection_id}});
  const std::string stored_id = stored["id"];
  bench.call("set_archive_storage", {{"archiveId", stored_id}, {"locationId", location}});

  const int rounds = std::max(3, args.rounds * 2);
  const double small_seconds = asset_move_seconds(bench, small, stored_id, welcome.id, rounds);
  const double large_seconds = asset_move_seconds(bench, large, stored_id, welcome.id, rounds);
  const double ratio = std::max(small_seconds, large_seconds) / std::min(small_seconds, large_seconds);
  std::printf("asset move within one volume\n");
  std::printf("  10 MiB package         %.4f s\n", small_seconds);
  std::printf("  %llu-byte package  %.4f s\n", static_cast<unsigned long long>(args.media_bytes), large_seconds);
  std::printf("  ratio                  %.2f (target <= %.1f) %s\n", ratio, kAssetMoveTarget,
              ratio <= kAssetMoveTarget ? "ok" : "MISSED");
  return ratio <= kAssetMoveTarget;
}

}  // namespace

int main(int argc, char** argv) {
  const kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  const fs::path other = argc > 4 ? fs::path(argv[4]) : fs::path("/dev/shm");
  bool held = true;
  {
    kvbench::BenchFolder folder(args.parent, "kv-move-bench");
    held = archive_move(args, folder.path / "archive", other) && held;
  }
  {
    kvbench::BenchFolder folder(args.parent, "kv-move-bench");
    held = asset_move(args, folder.path / "assets") && held;
  }
  return held ? 0 : 1;
}
