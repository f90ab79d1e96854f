// proof_package_bench [media bytes] [rounds] [folder]: writes a proof package of the given size
// (default 1 GiB) from a generated media file in a private temporary folder, reads it back without
// media output, and times `openssl dgst -sha256` on the same media for comparison, each `rounds`
// times (default 3) keeping the fastest, so that other load on the machine weighs less. Prints
// the times, the ratios against the targets (reading at most 1.35x openssl, writing at most 2.6x)
// and the peak memory (ru_maxrss) against its 32 MiB target. Exits 1 when a target is missed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "kvxproof/reader.h"
#include "kvxproof/writer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;

constexpr double kReadTarget = 1.35;
constexpr double kWriteTarget = 2.6;
constexpr long kMemoryTargetKiB = 32 * 1024;

// Runs `openssl dgst -sha256 <path>` with its output discarded; the elapsed seconds.
double time_openssl_sha256(const fs::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string file = path.string();
  char program[] = "openssl";
  char command[] = "dgst";
  char digest[] = "-sha256";
  char* argv[] = {program, command, digest, file.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start openssl\n");
    std::exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "openssl failed\n");
    std::exit(2);
  }
  return elapsed;
}

long peak_memory_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  const std::uint64_t size = args.media_bytes;
  const int rounds = args.rounds;
  const kvbench::BenchFolder folder(args.parent, "kvbench");
  const fs::path media = folder.path / "media.bin";
  const fs::path package = folder.path / "media.kvxproof";
  kvbench::write_media(media, size);

  double openssl_seconds = 1e300;
  double write_seconds = 1e300;
  double read_seconds = 1e300;
  std::uint64_t package_len = 0;
  for (int round = 0; round < rounds; ++round) {
    openssl_seconds = std::min(openssl_seconds, time_openssl_sha256(media));
    // Freeing the last round's package is not part of writing this one.
    std::error_code ignored;
    fs::remove(package, ignored);
    ::sync();

    auto start = Clock::now();
    auto written = kvxproof::write_proof_package(
        media, package, kvxproof::new_package_options("video/mp4", "bench", "", "bench.mp4"));
    write_seconds = std::min(write_seconds, seconds_since(start));
    if (!written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().c_str());
      return 2;
    }
    package_len = written->package_len;

    start = Clock::now();
    auto checked = kvxproof::open_proof_package_checked(package, written->unlock_key);
    read_seconds = std::min(read_seconds, seconds_since(start));
    if (!checked) {
      std::fprintf(stderr, "read failed: %s\n", checked.error().c_str());
      return 2;
    }
  }

  const long memory_kib = peak_memory_kib();
  const double read_ratio = read_seconds / openssl_seconds;
  const double write_ratio = write_seconds / openssl_seconds;
  std::printf("media            %llu bytes (package %llu bytes), best of %d\n", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(package_len), rounds);
  std::printf("openssl sha256   %.3f s\n", openssl_seconds);
  std::printf("write            %.3f s  %.2fx openssl (target <= %.2fx)\n", write_seconds, write_ratio, kWriteTarget);
  std::printf("read, no output  %.3f s  %.2fx openssl (target <= %.2fx)\n", read_seconds, read_ratio, kReadTarget);
  std::printf("peak memory      %.1f MiB (target < %.0f MiB)\n", memory_kib / 1024.0, kMemoryTargetKiB / 1024.0);
  const bool met = read_ratio <= kReadTarget && write_ratio <= kWriteTarget && memory_kib < kMemoryTargetKiB;
  std::printf("%s\n", met ? "all targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}
