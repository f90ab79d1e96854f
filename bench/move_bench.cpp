// move_bench [media bytes] [rounds] [folder] [other file system] [only]: measurements of package
// moves; `only` (archive, asset, many or memory) runs that one alone.
// move_bench --memory [folder]: the memory row alone, as `only` memory does.
//
// 1. An Archive holding packages of `media bytes` in all (default 1 GiB, in 8 packages) moved through
//    the command frame (set_archive_storage) from `folder` (default: the temporary folder) onto a
//    storage location on another file system (default /dev/shm), against `cp -r` of the same
//    package folders plus `sync`. The move also proves every copy. Per round (default 3) both run,
//    alternating which goes first; the median ratio is printed (target: move <= 2.5x copy).
// 2. One asset moved within one volume (move_assets_to_archive into an Archive on a storage path of
//    the same file system and back), for a 10 MiB package and a package of `media bytes`: the median
//    times of the two (target: within 1.5x of each other, as no byte of the package is copied).
// 3. Many small packages against the real credential store (a session keyring; the in-memory store
//    when none is reachable): 200 packages of about 62 KB moved as an Archive within one file system
//    (set_archive_storage), and as assets onto the other file system (move_assets_to_archive), each
//    against `cp -r` of the same package folders plus `sync` (target: <= 5x, checks included).
// 4. A catalogue of 10,000 assets with thumbnails moved between two Archives of the Archive root
//    (move_assets, then move_assets_to_archive back) in a process of its own that has listed the
//    catalogue first, as the pages do at start (so a catalogue is kept in memory): the peak resident
//    memory of the moves against the size of index.json (target: <= 2x).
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
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalogue/access.h"
#include "catalogue/locations.h"
#include "catalogue/store.h"
#include "commands/frame.h"
#include "platform/credential_store.h"
#include "platform/uuid.h"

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
    return std::move(*loaded);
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

constexpr double kManyPackagesTarget = 5.0;
constexpr int kManyPackages = 200;
// A move of the small packages lasts a few tenths of a second and cp -r + sync a few hundredths,
// which one busy moment can double: their ratios take the median of more rounds.
constexpr int kManyPackageRounds = 7;
constexpr std::uint64_t kManyPackageBytes = 62 * 1024;
constexpr double kMemoryTarget = 2.0;
constexpr int kCatalogueAssets = 10'000;
constexpr std::size_t kThumbnailBytes = 20'000;
constexpr const char* kBenchSchema = "com.kestrel.vault.move-bench";

// One sealed package cloned `count` - 1 times, each clone a record of its own with its own folder:
// every copy proves as the original does. The asset ids, sealed first.
std::vector<std::string> seal_many(Bench& bench, const fs::path& base, int count) {
  const std::string first = bench.seal(base, "many.mp4", kManyPackageBytes);
  kv::catalogue::ArchiveIndex index = bench.index();
  const kv::catalogue::Asset sealed = index.assets.front();
  std::vector<std::string> ids{first};
  for (int i = 1; i < count; ++i) {
    kv::catalogue::Asset clone = sealed;
    clone.id = kv::platform::new_uuid_v4();
    clone.filename = "many-" + std::to_string(i) + ".mp4";
    fs::copy(bench.root / "assets" / first, bench.root / "assets" / clone.id, fs::copy_options::recursive);
    index.assets.push_back(clone);
    ids.push_back(clone.id);
  }
  if (auto written = kv::catalogue::write_index(bench.root, index); !written) give_up("catalogue", written.error());
  return ids;
}

// The store the moves read the wrap key from: the session's keyring with the secrets the packages
// were sealed under, else the in-memory store they already use.
void use_session_keyring(Bench& bench) {
  if (std::getenv("KV_KEYRING_AVAILABLE") == nullptr) {
    std::printf("  (no session keyring: the in-memory credential store stands in)\n");
    return;
  }
  kv::platform::CredentialStore keyring = kv::platform::secret_service_store(kBenchSchema);
  std::lock_guard lock(bench.memory.mutex);
  for (const auto& [target, entry] : bench.memory.entries) {
    if (!keyring.write(target, entry.user_name, entry.secret)) give_up("keyring", "cannot store the secrets");
  }
  bench.app.credential_store = keyring;
}

void forget_session_keyring(Bench& bench) {
  if (std::getenv("KV_KEYRING_AVAILABLE") == nullptr) return;
  std::lock_guard lock(bench.memory.mutex);
  for (const auto& [target, entry] : bench.memory.entries) (void)bench.app.credential_store.remove(target);
}

// Median ratio of `move` (undone by `undo`, untimed) to cp -r of the Archive root's packages + sync.
double median_ratio_to_copy(Bench& bench, const fs::path& copy_target, int rounds, const std::function<void()>& move,
                            const std::function<void()>& undo, double& move_seconds, double& copy_seconds) {
  std::vector<double> ratios, moves, copies;
  const auto copy = [&] {
    run_program({"cp", "-r", (bench.root / "assets").string(), copy_target.string()});
    ::sync();
  };
  for (int round = 0; round < rounds; ++round) {
    ::sync();
    double moved = 0, copied = 0;
    if (round % 2 == 0) {
      copied = timed(copy);
      fs::remove_all(copy_target);
      moved = timed(move);
      undo();
    } else {
      moved = timed(move);
      undo();
      copied = timed(copy);
      fs::remove_all(copy_target);
    }
    moves.push_back(moved);
    copies.push_back(copied);
    ratios.push_back(moved / copied);
  }
  move_seconds = median(moves);
  copy_seconds = median(copies);
  return median(ratios);
}

bool print_ratio(const char* what, double move_seconds, double copy_seconds, double ratio) {
  std::printf("%s\n", what);
  std::printf("  command                %.3f s\n", move_seconds);
  std::printf("  cp -r + sync           %.3f s\n", copy_seconds);
  std::printf("  ratio                  %.2f (target <= %.1f) %s\n", ratio, kManyPackagesTarget,
              ratio <= kManyPackagesTarget ? "ok" : "MISSED");
  return ratio <= kManyPackagesTarget;
}

bool many_packages(const kvbench::BenchArgs& args, const fs::path& base, const fs::path& other) {
  Bench bench(base);
  kvbench::BenchFolder far(other, "kv-move-bench");
  const auto welcome = bench.index().archives.at(0);
  const std::vector<std::string> ids = seal_many(bench, base, kManyPackages);
  use_session_keyring(bench);
  bool held = true;

  const std::string near_location = bench.location_at(base / "drive");
  double move_seconds = 0, copy_seconds = 0;
  double ratio = median_ratio_to_copy(
      bench, base / "copied", std::max(args.rounds, kManyPackageRounds),
      [&] { bench.call("set_archive_storage", {{"archiveId", welcome.id}, {"locationId", near_location}}); },
      [&] { bench.call("set_archive_storage", {{"archiveId", welcome.id}, {"locationId", nullptr}}); }, move_seconds,
      copy_seconds);
  held = print_ratio("archive move, 200 packages of 62 KB, one file system", move_seconds, copy_seconds, ratio) && held;

  const std::string far_location = bench.location_at(far.path / "photos");
  const Json stored = bench.call("create_archive", {{"name", "Far"}, {"collectionId", welcome.collection_id}});
  bench.call("set_archive_storage", {{"archiveId", stored["id"]}, {"locationId", far_location}});
  ratio = median_ratio_to_copy(
      bench, far.path / "copied", std::max(args.rounds, kManyPackageRounds),
      [&] { bench.call("move_assets_to_archive", {{"assetIds", ids}, {"archiveId", stored["id"]}}); },
      [&] { bench.call("move_assets_to_archive", {{"assetIds", ids}, {"archiveId", welcome.id}}); }, move_seconds,
      copy_seconds);
  held = print_ratio("asset move, 200 packages of 62 KB, onto another file system", move_seconds, copy_seconds, ratio) &&
         held;
  forget_session_keyring(bench);
  return held;
}

// A catalogue of `count` assets in the first Archive, each with a thumbnail of kThumbnailBytes, and
// a second Archive of the Archive root in a collection of its own. What the moves are asked goes to
// `request`: the first Archive's id, the second collection's id, then every asset id, one a line.
void large_catalogue(Bench& bench, int count, const fs::path& request) {
  kv::catalogue::ArchiveIndex index = bench.index();
  const auto first = index.archives.at(0);
  auto collection = kv::catalogue::new_collection(kv::platform::new_uuid_v4(), "Second", index.libraries.at(0).id);
  index.collections.push_back(collection);
  index.archives.push_back(kv::catalogue::new_archive("Second", collection.id, index.archives.size()));
  std::string thumbnail = "data:image/jpeg;base64,";
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  while (thumbnail.size() < kThumbnailBytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    thumbnail.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[state % 64]);
  }
  for (int i = 0; i < count; ++i) {
    kv::catalogue::Asset asset;
    asset.id = kv::platform::new_uuid_v4();
    asset.filename = "photo-" + std::to_string(i) + ".jpg";
    asset.archive_id = first.id;
    asset.collection_id = first.collection_id;
    asset.sha256 = std::string(64, 'a');
    asset.sealed_at = "2024-05-01T09:03:07.045Z";
    asset.seal_status = "sealed-local";
    asset.thumbnail_data_url = thumbnail;
    index.assets.push_back(std::move(asset));
  }
  if (auto written = kv::catalogue::write_index(bench.root, index); !written) give_up("catalogue", written.error());
  std::string lines = first.id + "\n" + collection.id + "\n";
  for (const auto& asset : index.assets) lines += asset.id + "\n";
  std::ofstream(request) << lines;
}

// The peak resident memory of this process since it started or since forget_peak, in bytes.
std::uint64_t own_peak() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) give_up("/proc/self/status", "cannot read");
  char line[256];
  unsigned long long kilobytes = 0;
  while (std::fgets(line, sizeof line, status) != nullptr && std::sscanf(line, "VmHWM: %llu kB", &kilobytes) != 1) {
  }
  std::fclose(status);
  return kilobytes * 1024;
}

// Starts the peak afresh from the memory resident now.
void forget_peak() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr || std::fputs("5", refs) < 0 || std::fclose(refs) != 0) give_up("/proc/self/clear_refs", "refused");
}

void print_peak(const char* label) {
  std::printf("  %-24s %.1f MB\n", label, static_cast<double>(own_peak()) / 1e6);
  std::fflush(stdout);
}

// In the child process: the listing the pages start with, then every asset into the second
// collection and back into the first Archive. Writes the moves' peak into `base`/peak.
int move_whole_catalogue(const fs::path& base) {
  Bench bench(base);
  // The request comes from a file: a catalogue loaded here, on the main thread, would leave memory
  // that no command's thread reuses.
  std::ifstream request(base / "request");
  std::string first_archive, second_collection;
  std::getline(request, first_archive);
  std::getline(request, second_collection);
  std::vector<std::string> ids;
  for (std::string id; std::getline(request, id);) ids.push_back(id);
  if (!bench.frame.call("list_local_archive", Json::object())) give_up("list_local_archive", "failed");
  print_peak("peak of the listing");
  // The listing's answer is the listing's memory, not the moves'; its catalogue stays kept.
  forget_peak();
  print_peak("resident before the moves");
  const bool there = bench.frame.call("move_assets", {{"assetIds", ids}, {"collectionId", second_collection}}).has_value();
  print_peak("peak after move_assets");
  const bool back = bench.frame.call("move_assets_to_archive", {{"assetIds", ids}, {"archiveId", first_archive}}).has_value();
  print_peak("peak after the move back");
  std::FILE* out = std::fopen((base / "peak").c_str(), "w");
  if (out == nullptr) give_up("peak", "cannot write");
  std::fprintf(out, "%llu", static_cast<unsigned long long>(own_peak()));
  std::fclose(out);
  return there && back ? 0 : 1;
}

// Peak resident memory of the moves of move_whole_catalogue in a fresh process of this program, in
// bytes, as that process measured it (the kernel's figure for a spawned child may include its
// parent's peak).
std::uint64_t peak_of_child(const fs::path& base) {
  std::vector<std::string> arguments{"/proc/self/exe", "--move-whole-catalogue", base.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) give_up("child", "cannot start");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("child", "the moves failed");
  std::FILE* in = std::fopen((base / "peak").c_str(), "r");
  unsigned long long peak = 0;
  if (in == nullptr || std::fscanf(in, "%llu", &peak) != 1) give_up("peak", "cannot read");
  std::fclose(in);
  return peak;
}

bool whole_catalogue_memory(const fs::path& base) {
  fs::path index_file;
  {
    Bench bench(base);
    large_catalogue(bench, kCatalogueAssets, base / "request");
    index_file = bench.root / "index.json";
  }
  const std::uint64_t index_bytes = fs::file_size(index_file);
  const std::uint64_t peak = peak_of_child(base);
  const double ratio = static_cast<double>(peak) / static_cast<double>(index_bytes);
  std::printf("asset moves of a whole catalogue (%d assets, move_assets and move_assets_to_archive)\n", kCatalogueAssets);
  std::printf("  index.json             %.1f MB\n", static_cast<double>(index_bytes) / 1e6);
  std::printf("  peak of the moves      %.1f MB\n", static_cast<double>(peak) / 1e6);
  std::printf("  ratio                  %.2f (target <= %.1f) %s\n", ratio, kMemoryTarget,
              ratio <= kMemoryTarget ? "ok" : "MISSED");
  return ratio <= kMemoryTarget;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--move-whole-catalogue") return move_whole_catalogue(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--memory") {
    // The memory row alone, in `folder` (default: the temporary folder).
    kvbench::BenchFolder folder(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path(), "kv-move-bench");
    return whole_catalogue_memory(folder.path / "catalogue") ? 0 : 1;
  }
  const kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  const fs::path other = argc > 4 ? fs::path(argv[4]) : fs::path("/dev/shm");
  const std::string only = argc > 5 ? argv[5] : "";
  const auto chosen = [&](const char* name) { return only.empty() || only == name; };
  bool held = true;
  if (chosen("archive")) {
    kvbench::BenchFolder folder(args.parent, "kv-move-bench");
    held = archive_move(args, folder.path / "archive", other) && held;
  }
  if (chosen("asset")) {
    kvbench::BenchFolder folder(args.parent, "kv-move-bench");
    held = asset_move(args, folder.path / "assets") && held;
  }
  if (chosen("many")) {
    kvbench::BenchFolder folder(args.parent, "kv-move-bench");
    held = many_packages(args, folder.path / "many", other) && held;
  }
  if (chosen("memory")) {
    kvbench::BenchFolder folder(args.parent, "kv-move-bench");
    held = whole_catalogue_memory(folder.path / "catalogue") && held;
  }
  return held ? 0 : 1;
}
