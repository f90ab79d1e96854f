// What the whole-command benchmarks share: their command line, a private folder for the media and
// packages, the generated media file and the clock. Header-only, because every bench/*.cpp is built
// as a program of its own. Used from the benchmark's main thread only.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kvbench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the benchmark when a step it needs failed: its figures would mean nothing.
[[noreturn]] inline void give_up(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s failed: %s\n", what, detail.c_str());
  std::exit(2);
}

// The seconds `work` took.
template <class Work>
double timed(Work work) {
  const auto start = Clock::now();
  work();
  return seconds_since(start);
}

// The median; of an even count, the mean of the two middle values.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Times both sides of a ratio in one round, alternating which goes first, so that neither side always
// runs on the warmer cache.
template <class First, class Second>
void time_pair(int round, First first, Second second, double& first_seconds, double& second_seconds) {
  auto run = [](auto body) {
    const auto start = Clock::now();
    body();
    return seconds_since(start);
  };
  if (round % 2 == 0) {
    first_seconds = run(first);
    second_seconds = run(second);
  } else {
    second_seconds = run(second);
    first_seconds = run(first);
  }
}

// `<program> [media bytes] [rounds] [folder]`: 1 GiB, 3 rounds and the temporary folder by default.
struct BenchArgs {
  std::uint64_t media_bytes = std::uint64_t{1} << 30;
  int rounds = 3;
  std::filesystem::path parent;  // where the private folder is made
};

inline BenchArgs parse_bench_args(int argc, char** argv) {
  BenchArgs args;
  if (argc > 1) args.media_bytes = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) args.rounds = std::max(1, std::atoi(argv[2]));
  args.parent = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
  return args;
}

// A private folder (mode 0700, a fresh name starting `prefix`) removed with its content at the end.
struct BenchFolder {
  BenchFolder(const std::filesystem::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    path = pattern;
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Media that does not compress or repeat: a xorshift stream written 1 MiB at a time to a new file.
inline void write_media(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("media");
    std::exit(2);
  }
  std::vector<std::uint64_t> block(128 * 1024);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size() * 8));
    if (::write(fd, block.data(), piece) != static_cast<ssize_t>(piece)) {
      std::perror("media");
      std::exit(2);
    }
    done += piece;
  }
  ::close(fd);
}

}  // namespace kvbench
