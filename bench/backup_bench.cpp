// backup_bench [media bytes] [rounds] [folder]: backing up and restoring an Archive whose one asset
// has a large sealed original (default 1 GiB; `make bench` passes 2 GiB, the largest video that
// seals), against `cp -r` of the same files followed by `sync` (both sides flush what they write
// before they are done).
//
// Each round (default 3) writes a backup of the whole catalogue into a fresh folder, then restores it
// into a fresh Archive root with its own in-memory credential store (another computer); each is timed
// against `cp -r` of what it reads (the package folders for the backup, the backup folder for the
// restore). Backup and restore run in a child process of their own so that their peak resident
// memory is measured alone. Targets: the median ratio under 3x for each, peak memory under 200 MiB.
//
// Then a photo library: KV_BENCH_PHOTOS (default 10,000) assets cloned from one real seal, each with
// a thumbnail of 43,000 bytes in index.json (about 430 MB for 10,000). Targets: the backup within 2x
// `cp -r` + `sync` of the Archive root, the restore within 3x the backup, and the peak memory of
// either within 2.5x the backup's index.json. Exits 1 when a target is missed. The library needs a
// few GB of disk below the folder and takes about a minute; run it alone with
//   build/bench/backup_bench 0 1 <folder>
// where a media size of 0 leaves out the large original.
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/backup_writer.h"
#include "backup/restore.h"
#include "bench_support.h"
#include "catalogue/store.h"
#include "platform/credential_store.h"
#include "platform/uuid.h"
#include "vault/seal.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;
using kvbench::median;

constexpr double kRatioTarget = 3.0;
constexpr double kMemoryTargetMiB = 200.0;

struct ChildRun {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs `work` in a child process; its time, peak resident memory and success. The heap this
// process freed is given back first: the child would otherwise start out holding it.
ChildRun in_child(const std::function<bool()>& work) {
  ::malloc_trim(0);
  ::sync();
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return ChildRun{seconds_since(start), static_cast<double>(usage.ru_maxrss) / 1024.0,
                  WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

double copy_tree(const fs::path& from, const fs::path& to) {
  ::sync();
  const auto start = Clock::now();
  std::string program = "cp", flag = "-r", source = from.string(), target = to.string();
  char* argv[] = {program.data(), flag.data(), source.data(), target.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The backup and the restore flush what they write before they answer; so does the baseline.
  ::sync();
  return seconds_since(start);
}

constexpr double kLibraryBackupTarget = 2.0;   // x cp -r + sync
constexpr double kLibraryRestoreTarget = 3.0;  // x the backup
constexpr double kLibraryMemoryTarget = 2.5;   // x index.json
constexpr std::size_t kThumbnailBytes = 43000;
constexpr std::size_t kDefaultPhotos = 10'000;

// Clones the catalogue's one sealed asset into `photos` assets, each with a thumbnail of its own size.
bool clone_library(const kv::catalogue::Root& root, std::size_t photos) {
  auto lock = kv::catalogue::CatalogueLock::take(root);
  auto index = kv::catalogue::load_or_create_index(root);
  if (!lock || !index || index->assets.empty()) return false;
  const kv::catalogue::Asset sealed = index->assets.front();
  const fs::path package = root / "assets" / sealed.id;
  index->assets.clear();
  index->assets.reserve(photos);
  for (std::size_t i = 0; i < photos; ++i) {
    kv::catalogue::Asset clone = sealed;
    clone.id = kv::platform::new_uuid_v4();
    clone.thumbnail_data_url = "data:image/jpeg;base64," + std::string(kThumbnailBytes, 'A' + i % 26);
    std::error_code error;
    fs::copy(package, root / "assets" / clone.id, fs::copy_options::recursive, error);
    if (error) return false;
    index->assets.push_back(std::move(clone));
  }
  fs::remove_all(package);
  return bool(kv::catalogue::write_index(root, *index));
}

// The photo library case; false when a target is missed.
bool library_case(const fs::path& folder, std::size_t photos) {
  kv::platform::InMemoryCredentialStore memory;
  const kv::catalogue::Root root{folder / "library", folder / "library-app", std::nullopt};
  fs::create_directories(root.app_data);
  const fs::path media = folder / "photo.jpg";
  kvbench::write_media(media, 40000);
  auto index = kv::catalogue::load_index(root);
  const kv::vault::SealServices services{memory.store(), {}, {}};
  if (!index || !kv::vault::seal_into_archive(services, root, media, index->archives.front().id, {}, std::nullopt) ||
      !clone_library(root, photos)) {
    std::fprintf(stderr, "library: the photos could not be sealed and cloned\n");
    return false;
  }
  const fs::path backup = folder / "library-backup";
  const ChildRun written = in_child([&] { return bool(kv::backup::write_archive_backup(memory.store(), root, backup, {})); });
  const double copy = copy_tree(root.folder, folder / "library-copy");
  fs::remove_all(folder / "library-copy");
  kv::platform::InMemoryCredentialStore other_memory;
  const kv::catalogue::Root other{folder / "library-other", root.app_data, std::nullopt};
  const ChildRun restored = in_child([&] {
    auto count = kv::backup::restore_archive_backup(other_memory.store(), other, backup, std::nullopt);
    if (!count) std::fprintf(stderr, "restore: %s\n", count.error().c_str());
    return count && *count == photos;
  });
  if (!written.ok || !restored.ok) {
    std::fprintf(stderr, "library: the backup or the restore failed\n");
    return false;
  }
  const double index_mib = static_cast<double>(fs::file_size(backup / "index.json")) / (1024.0 * 1024.0);
  const double backup_ratio = written.seconds / copy, restore_ratio = restored.seconds / written.seconds;
  const double memory_ratio = std::max(written.peak_mib, restored.peak_mib) / index_mib;
  std::printf("library of %zu photos: index.json %.0f MiB; backup %.2f s, restore %.2f s, cp -r + sync %.2f s\n", photos,
              index_mib, written.seconds, restored.seconds, copy);
  std::printf("library backup: %.2fx cp (target <= %.1fx)\n", backup_ratio, kLibraryBackupTarget);
  std::printf("library restore: %.2fx the backup (target <= %.1fx)\n", restore_ratio, kLibraryRestoreTarget);
  std::printf("library peak memory: backup %.0f MiB, restore %.0f MiB, %.2fx index.json (target <= %.1fx)\n",
              written.peak_mib, restored.peak_mib, memory_ratio, kLibraryMemoryTarget);
  return backup_ratio <= kLibraryBackupTarget && restore_ratio <= kLibraryRestoreTarget &&
         memory_ratio <= kLibraryMemoryTarget;
}

}  // namespace

int main(int argc, char** argv) {
  const kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  kvbench::BenchFolder folder(args.parent, "kv-backup-bench");
  const char* photos = std::getenv("KV_BENCH_PHOTOS");
  const std::size_t photo_count = photos ? std::strtoul(photos, nullptr, 10) : kDefaultPhotos;
  // 0 media bytes: the photo library alone.
  if (args.media_bytes == 0) return library_case(folder.path, photo_count) ? 0 : 1;
  kv::platform::InMemoryCredentialStore memory;
  const kv::catalogue::Root root{folder.path / "root", folder.path / "appdata", std::nullopt};
  fs::create_directories(root.app_data);

  const fs::path media = folder.path / "large.mp4";
  kvbench::write_media(media, args.media_bytes);
  auto index = kv::catalogue::load_index(root);
  if (!index) {
    std::fprintf(stderr, "catalogue: %s\n", index.error().c_str());
    return 2;
  }
  const kv::vault::SealServices services{memory.store(), {}, {}};
  auto sealed = kv::vault::seal_into_archive(services, root, media, index->archives.front().id, {}, std::nullopt);
  if (!sealed) {
    std::fprintf(stderr, "seal: %s\n", sealed.error().c_str());
    return 2;
  }
  fs::remove(media);

  std::vector<double> backup_ratios, restore_ratios;
  double backup_peak = 0, restore_peak = 0;
  for (int round = 0; round < args.rounds; ++round) {
    const fs::path backup = folder.path / ("backup-" + std::to_string(round));
    const ChildRun written = in_child([&] { return bool(kv::backup::write_archive_backup(memory.store(), root, backup, {})); });
    const double copy_packages = copy_tree(root / "assets", folder.path / ("copy-" + std::to_string(round)));
    fs::remove_all(folder.path / ("copy-" + std::to_string(round)));

    kv::platform::InMemoryCredentialStore other_memory;
    const kv::catalogue::Root other{folder.path / ("other-" + std::to_string(round)), root.app_data, std::nullopt};
    const ChildRun restored = in_child([&] {
      auto count = kv::backup::restore_archive_backup(other_memory.store(), other, backup, std::nullopt);
      return count && *count == 1;
    });
    const double copy_backup = copy_tree(backup, folder.path / ("copy-backup-" + std::to_string(round)));
    if (!written.ok || !restored.ok) {
      std::fprintf(stderr, "round %d: the backup or the restore failed\n", round);
      return 2;
    }
    backup_ratios.push_back(written.seconds / copy_packages);
    restore_ratios.push_back(restored.seconds / copy_backup);
    backup_peak = std::max(backup_peak, written.peak_mib);
    restore_peak = std::max(restore_peak, restored.peak_mib);
    std::printf("round %d: backup %.2f s (cp %.2f s), restore %.2f s (cp %.2f s)\n", round, written.seconds,
                copy_packages, restored.seconds, copy_backup);
    fs::remove_all(backup);
    fs::remove_all(other.folder);
    fs::remove_all(folder.path / ("copy-backup-" + std::to_string(round)));
  }

  const double backup_ratio = median(backup_ratios), restore_ratio = median(restore_ratios);
  std::printf("backup: %.2fx cp (target < %.1fx), peak %.0f MiB (target < %.0f MiB)\n", backup_ratio, kRatioTarget,
              backup_peak, kMemoryTargetMiB);
  std::printf("restore: %.2fx cp (target < %.1fx), peak %.0f MiB (target < %.0f MiB)\n", restore_ratio, kRatioTarget,
              restore_peak, kMemoryTargetMiB);
  const bool met = backup_ratio < kRatioTarget && restore_ratio < kRatioTarget && backup_peak < kMemoryTargetMiB &&
                   restore_peak < kMemoryTargetMiB;
  const bool library_met = library_case(folder.path, photo_count);
  return met && library_met ? 0 : 1;
}
