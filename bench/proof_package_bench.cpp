// proof_package_bench [media bytes] [rounds] [folder]: on a generated media file (default 1 GiB) in
// a private temporary folder, each round (default 3) times, back to back so that other load on the
// machine weighs on both sides alike:
//   - writing a proof package against `age -r <recipient>` encrypting the same file (target <= 1.0x);
//   - reading the package without output against `openssl dgst -sha256` of the media (target <= 1.15x);
// and prints the median of the per-round ratios. Peak memory (target < 64 MiB) is measured in a
// child process that only writes and reads one package, so the parent's own buffers do not count.
// Exits 1 when a target is missed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include "kvxproof/reader.h"
#include "kvxproof/writer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;
using kvbench::median;

constexpr double kWriteTarget = 1.0;
constexpr double kReadTarget = 1.15;
constexpr double kMemoryTargetMiB = 64;

// Runs `argv` with its output to `out_path` (or discarded); the elapsed seconds. Gives up when it fails.
double time_command(std::vector<std::string> argv, const char* out_path = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(2);
  }
  return elapsed;
}

// An age recipient generated into `folder` with age-keygen.
std::string age_recipient(const fs::path& folder) {
  const fs::path identity = folder / "age-identity.txt";
  time_command({"age-keygen", "-o", identity.string()});
  time_command({"age-keygen", "-y", identity.string()}, (folder / "age-recipient.txt").c_str());
  std::ifstream in(folder / "age-recipient.txt");
  std::string recipient;
  std::getline(in, recipient);
  return recipient;
}

kvxproof::WrittenPackage write_package(const fs::path& media, const fs::path& package) {
  auto written = kvxproof::write_proof_package(media, package,
                                               kvxproof::new_package_options("video/mp4", "bench", "", "bench.mp4"));
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().c_str());
    std::exit(2);
  }
  return *written;
}

void check_package(const fs::path& package, const std::string& unlock_key) {
  auto checked = kvxproof::open_proof_package_checked(package, unlock_key);
  if (!checked) {
    std::fprintf(stderr, "read failed: %s\n", checked.error().c_str());
    std::exit(2);
  }
}

// Frees the last round's output outside the timing, so each write starts from the same state.
void remove_and_sync(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  ::sync();
}

// Peak resident memory (MiB) of a child that writes and reads one package of `media`.
double peak_memory_mib(const fs::path& media, const fs::path& package) {
  remove_and_sync(package);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) {
    const auto written = write_package(media, package);
    check_package(package, written.unlock_key);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(2);
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  const kvbench::BenchFolder folder(args.parent, "kvbench");
  const fs::path media = folder.path / "media.bin";
  const fs::path package = folder.path / "media.kvxproof";
  const fs::path encrypted = folder.path / "media.age";
  kvbench::write_media(media, args.media_bytes);
  const std::string recipient = age_recipient(folder.path);

  std::vector<double> write_ratios;
  std::vector<double> read_ratios;
  for (int round = 0; round < args.rounds; ++round) {
    // Which side goes first alternates, so that neither always meets the other's dirty pages.
    double age_seconds = 0;
    auto time_age = [&] {
      remove_and_sync(encrypted);
      age_seconds = time_command({"age", "-r", recipient, "-o", encrypted.string(), media.string()});
      remove_and_sync(encrypted);
    };
    kvxproof::WrittenPackage written;
    double write_seconds = 0;
    auto time_write = [&] {
      remove_and_sync(package);
      const auto start = Clock::now();
      written = write_package(media, package);
      write_seconds = seconds_since(start);
    };
    if (round % 2 == 0) {
      time_age();
      time_write();
    } else {
      time_write();
      time_age();
    }
    double openssl_seconds = 0;
    double read_seconds = 0;
    auto time_openssl = [&] { openssl_seconds = time_command({"openssl", "dgst", "-sha256", media.string()}); };
    auto time_read = [&] {
      const auto start = Clock::now();
      check_package(package, written.unlock_key);
      read_seconds = seconds_since(start);
    };
    if (round % 2 == 0) {
      time_openssl();
      time_read();
    } else {
      time_read();
      time_openssl();
    }

    write_ratios.push_back(write_seconds / age_seconds);
    read_ratios.push_back(read_seconds / openssl_seconds);
    std::printf("round %d: write %.3f s, age %.3f s; read %.3f s, openssl sha256 %.3f s\n", round + 1, write_seconds,
                age_seconds, read_seconds, openssl_seconds);
  }
  const double memory_mib = peak_memory_mib(media, package);

  const double write_ratio = median(write_ratios);
  const double read_ratio = median(read_ratios);
  std::printf("media                          %llu bytes, %d rounds\n",
              static_cast<unsigned long long>(args.media_bytes), args.rounds);
  std::printf("write vs age -r                %.2fx (median, target <= %.2fx)\n", write_ratio, kWriteTarget);
  std::printf("read without output vs sha256  %.2fx (median, target <= %.2fx)\n", read_ratio, kReadTarget);
  std::printf("peak memory, write and read    %.1f MiB (target < %.0f MiB)\n", memory_mib, kMemoryTargetMiB);
  const bool met = write_ratio <= kWriteTarget && read_ratio <= kReadTarget && memory_mib < kMemoryTargetMiB;
  std::printf("%s\n", met ? "all targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}
