// listing_bench [assets] [rounds] [folder]: lists a catalogue of `assets` photos (default 10,000)
// through the command frame (list_local_archive, as the pages call it at every start) and compares
// it with the plainest reading of the same index.json: python3's json.load. A second catalogue of a
// tenth the size shows how the listing grows. Each asset carries a real thumbnail (a JPEG of the
// program's welcome picture at the size photo thumbnails have), and each has its package folder
// with its sealed original and key file, as the migration step finds them.
//
// Every round runs both sides of a ratio back to back, alternating which goes first; the printed
// ratio is the median of the per-round ratios. Targets: listing <= 3x json.load, and the large
// catalogue <= 12x the small one. Exits 1 when a target is missed.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "photo_catalogue.h"

namespace fs = std::filesystem;

namespace {

using kvbench::Catalogue;
using kvbench::Clock;
using kvbench::photo_thumbnail;
using kvbench::python_json_load;
using kvbench::seconds_since;
using kvbench::give_up;
using kvbench::median;
using kvbench::time_pair;

constexpr double kPythonTarget = 3.0;
constexpr double kGrowthTarget = 12.0;

}  // namespace

int main(int argc, char** argv) {
  const int assets = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10'000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const kvbench::BenchFolder folder(parent, "kvlistbench");
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);

  const std::string thumbnail = photo_thumbnail();
  Catalogue large(folder.path / "large", assets, thumbnail);
  Catalogue small(folder.path / "small", assets / 10, thumbnail);
  const auto index_bytes = fs::file_size(large.index_file());
  // Warm the page cache and the first-listing work (the welcome Archive is not empty: no sample).
  const std::size_t answer_bytes = large.list();
  small.list();
  python_json_load(large.index_file());

  std::vector<double> large_times, small_times, python_times, python_ratios, growth_ratios;
  for (int round = 0; round < rounds; ++round) {
    double listed = 0, loaded = 0, listed_small = 0;
    time_pair(round, [&] { large.list(); }, [&] { python_json_load(large.index_file()); }, listed, loaded);
    python_ratios.push_back(listed / loaded);
    double listed_again = 0;
    time_pair(round, [&] { large.list(); }, [&] { small.list(); }, listed_again, listed_small);
    growth_ratios.push_back(listed_again / listed_small);
    large_times.insert(large_times.end(), {listed, listed_again});
    small_times.push_back(listed_small);
    python_times.push_back(loaded);
  }

  const double python_ratio = median(python_ratios);
  const double growth_ratio = median(growth_ratios);
  std::printf("catalogue              %d assets, index.json %.1f MB (thumbnail data URL %zu bytes), answer %.1f MB\n",
              assets, static_cast<double>(index_bytes) / 1e6, thumbnail.size(), static_cast<double>(answer_bytes) / 1e6);
  std::printf("list_local_archive     %.3f s median of %zu\n", median(large_times), large_times.size());
  std::printf("python3 json.load      %.3f s median of %zu\n", median(python_times), python_times.size());
  std::printf("  %d assets           %.3f s median of %zu\n", assets / 10, median(small_times), small_times.size());
  std::printf("listing / json.load    %.2fx median of per-round ratios (target <= %.1fx)\n", python_ratio,
              kPythonTarget);
  std::printf("%d / %d assets   %.2fx median of per-round ratios (target <= %.1fx)\n", assets, assets / 10,
              growth_ratio, kGrowthTarget);
  const bool met = python_ratio <= kPythonTarget && growth_ratio <= kGrowthTarget;
  std::printf("%s\n", met ? "targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}
