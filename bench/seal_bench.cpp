// seal_bench [media bytes] [rounds] [folder]: two measurements of sealing.
//
// 1. A generated media file (default 1 GiB) sealed through the command frame (seal_media_file, as
//    the pages call it) against writing a proof package of the same file. Each round (default 3)
//    runs write, seal, seal, write, so that each side runs once first and once second; a round's
//    ratio is its two seals' time over its two writes' time, and the ratio printed is the median of
//    the per-round ratios (target: seal <= 1.5x the package write), with the medians of each order
//    beside it. Also measured on their own, each in its own timing: the SHA-256 pass over the
//    media, a measuring pass as the writer reads for its digest (digest and segment digests), the full
//    check of a written package with the media hashed whole, and the check the seal makes: the
//    same package held against the measurement segment by segment.
// 2. A fresh kv_command process sealing a 1 KiB file, 10 times; the median against 120 ms. For
//    reference, the same for a real photo (the 2400 x 1600 welcome picture, so decoding and scaling
//    it for the thumbnail counts), which the target does not cover. This needs the real
//    credential store: run under `dbus-run-session -- tools/with-keyring.sh`; without it (no
//    KV_KEYRING_AVAILABLE) this part is skipped and says so.
//
// The first part uses a private app data folder and an in-memory credential store; the second a
// private home. Everything is removed at the end. Exits 1 when a measured target is missed.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalogue/access.h"
#include "catalogue/store.h"
#include "commands/frame.h"
#include "kvxproof/package_key.h"
#include "kvxproof/reader.h"
#include "kvxproof/writer.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "vault/welcome_samples.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;
using kvbench::give_up;
using kvbench::timed;
using kvbench::median;

constexpr double kSealTarget = 1.5;
constexpr double kCommandTargetSeconds = 0.120;
constexpr int kCommandRuns = 10;

// The package key of the package at `path` opened with `unlock_key`, derived outside any timing.
kvxproof::PackageKey key_of(const fs::path& path, const std::string& unlock_key) {
  auto header = kvxproof::read_proof_header(path);
  if (!header) give_up("proof package header", header.error());
  const auto salt = kvxproof::base64_decode((*header)["kdf"]["salt_b64"].get<std::string>());
  kvxproof::PackageSalt package_salt{};
  if (!salt || salt->size() != package_salt.size()) give_up("proof package header", "salt");
  std::copy(salt->begin(), salt->end(), package_salt.begin());
  auto key = kvxproof::derive_package_key(unlock_key, package_salt, (*header)["kdf"]["iterations"].get<std::uint32_t>());
  if (!key) give_up("key derivation", key.error());
  return std::move(*key);
}

// Runs `read` on a fresh read-only descriptor of `path`.
template <class Read>
void with_file(const fs::path& path, Read read) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) give_up("open", path.string());
  read(fd);
  ::close(fd);
}

// Frees what the last run wrote, outside the timing.
void clear_packages(const fs::path& root, const fs::path& package) {
  std::error_code ignored;
  fs::remove_all(root / "assets", ignored);
  fs::remove(package, ignored);
  ::sync();
}

bool large_seal(const kvbench::BenchArgs& args, const fs::path& base) {
  kv::platform::InMemoryCredentialStore memory;
  kv::commands::App app;
  app.credential_store = memory.store();
  app.place_overrides.app_data = base / "appdata";
  app.place_overrides.home = base;
  fs::create_directories(base);
  const fs::path media = base / "bench.mp4";
  const fs::path package = base / "bench.kvxproof";
  kvbench::write_media(media, args.media_bytes);
  kv::catalogue::allow_read(app.read_allow_list, media);
  kv::commands::CommandFrame frame(app, kv::commands::build_command_table());
  kv::platform::Places places(app.place_overrides);
  auto root = kv::catalogue::archive_root(places);
  if (!root) give_up("archive root", root.error());
  auto index = kv::catalogue::load_index(*root);
  if (!index) give_up("catalogue", index.error());
  const kv::commands::Json seal_args{{"path", media.string()},
                                     {"collectionId", index->collections.at(0).id},
                                     {"collectionName", index->collections.at(0).name}};

  std::vector<double> ratios, seal_first_ratios, seal_second_ratios, writes, seals, hashes, measures, checks,
      measured_checks;
  for (int round = 0; round < args.rounds; ++round) {
    std::string unlock_key;
    auto write = [&] {
      auto written = kvxproof::write_proof_package(
          media, package, kvxproof::new_package_options("application/octet-stream", "bench.mp4", "", "bench.mp4"));
      if (!written) give_up("proof package write", written.error());
      unlock_key = written->unlock_key;
    };
    auto seal = [&] {
      auto sealed = frame.call("seal_media_file", seal_args);
      if (!sealed) give_up("seal_media_file", sealed.error());
    };
    // Each side runs once first and once second: this disk takes seconds longer over the second of
    // two 1 GiB writes in a row, so a side that ran second more often would carry that alone.
    clear_packages(root->folder, package);
    const double write_first = timed(write);
    const double seal_second = timed(seal);
    clear_packages(root->folder, package);
    const double seal_first = timed(seal);
    const double write_second = timed(write);
    checks.push_back(timed([&] {
      auto checked = kvxproof::open_proof_package_checked(package, unlock_key);
      if (!checked) give_up("proof package check", checked.error());
    }));
    hashes.push_back(timed([&] {
      auto digest = kv::platform::sha256_file(media);
      if (!digest) give_up("hash", digest.error());
    }));
    kvxproof::KnownMedia measurement;
    measures.push_back(timed([&] {
      with_file(media, [&](int fd) {
        auto measured = kvxproof::measure_media(fd);
        if (!measured) give_up("measuring pass", measured.error());
        measurement = std::move(*measured);
      });
    }));
    const kvxproof::PackageKey key = key_of(package, unlock_key);
    measured_checks.push_back(timed([&] {
      with_file(package, [&](int fd) {
        auto checked = kvxproof::open_measured_package(fd, key, measurement);
        if (!checked) give_up("check against the measurement", kvxproof::proof_error_message(checked.error()));
      });
    }));
    writes.push_back((write_first + write_second) / 2);
    seals.push_back((seal_first + seal_second) / 2);
    ratios.push_back((seal_first + seal_second) / (write_first + write_second));
    seal_second_ratios.push_back(seal_second / write_first);
    seal_first_ratios.push_back(seal_first / write_second);
  }
  clear_packages(root->folder, package);

  const double ratio = median(ratios);
  std::printf("media                  %llu bytes, %d rounds, medians\n",
              static_cast<unsigned long long>(args.media_bytes), args.rounds);
  std::printf("proof package write    %.3f s\n", median(writes));
  std::printf("seal_media_file        %.3f s\n", median(seals));
  std::printf("  measured alone: SHA-256 pass %.3f s, measuring pass %.3f s\n", median(hashes), median(measures));
  std::printf("  measured alone: full check of the package %.3f s, check against the measurement %.3f s\n",
              median(checks), median(measured_checks));
  std::printf("seal / write           %.2fx median of per-round ratios (target <= %.2fx)\n", ratio, kSealTarget);
  std::printf("  by order: %.2fx with the seal first, %.2fx with the seal second (medians)\n",
              median(seal_first_ratios), median(seal_second_ratios));
  return ratio <= kSealTarget;
}

// The kv_command built beside this benchmark.
fs::path command_tool() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return self.parent_path().parent_path() / "tests" / "tools" / "kv_command";
}

// One kv_command process; its elapsed seconds. Gives up when the command fails.
double run_command(const fs::path& tool, const std::string& name, const std::string& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = tool.string();
  std::string command = name;
  std::string arguments = args;
  char* argv[] = {program.data(), command.data(), arguments.data(), nullptr};
  const auto start = Clock::now();
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ) != 0) give_up("kv_command", "spawn");
  int status = 0;
  ::waitpid(child, &status, 0);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("kv_command", name);
  return elapsed;
}

bool small_seals(const fs::path& base) {
  if (std::getenv("KV_KEYRING_AVAILABLE") == nullptr) {
    std::printf("kv_command seals       skipped: no credential store (run under tools/with-keyring.sh)\n");
    return true;
  }
  const fs::path tool = command_tool();
  if (!fs::exists(tool)) give_up("kv_command", tool.string() + " is not built");
  ::setenv("APPDATA", (base / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
  ::setenv("HOME", base.c_str(), 1);
  const fs::path incoming = base / "roaming" / "com.kestrel.vault" / "archive" / "incoming";
  fs::create_directories(incoming);
  {
    std::ofstream small(incoming / "note.bin", std::ios::binary);
    for (int i = 0; i < 1024; ++i) small.put(static_cast<char>(i * 131 + 7));
    const auto photo = kv::vault::welcome_original_jpeg();
    std::ofstream picture(incoming / "photo.jpg", std::ios::binary);
    picture.write(reinterpret_cast<const char*>(photo.data()), static_cast<std::streamsize>(photo.size()));
  }
  // The first start creates the catalogue and seals the welcome sample; not timed.
  run_command(tool, "list_local_archive", "{}");

  bool met = true;
  for (const char* name : {"note.bin", "photo.jpg"}) {
    const std::string args = kv::commands::Json{{"path", (incoming / name).string()},
                                                {"collectionId", "bench-collection"},
                                                {"collectionName", "Bench"}}
                                 .dump();
    std::vector<double> times;
    for (int run = 0; run < kCommandRuns; ++run) times.push_back(run_command(tool, "seal_media_file", args));
    const double typical = median(times);
    const bool held = std::string(name) == "note.bin";
    std::printf("kv_command seal %-9s %.0f ms median of %d fresh processes (%s %.0f ms)\n", name, typical * 1000,
                kCommandRuns, held ? "target <=" : "for reference, the 1 KiB target is", kCommandTargetSeconds * 1000);
    if (held) met = met && typical <= kCommandTargetSeconds;
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  const kvbench::BenchFolder folder(args.parent, "kvsealbench");
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
  const bool large_met = large_seal(args, folder.path / "large");
  const bool small_met = small_seals(folder.path / "small");
  const bool met = large_met && small_met;
  std::printf("%s\n", met ? "targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}
