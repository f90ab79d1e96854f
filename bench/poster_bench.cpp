// poster_bench [large video bytes] [rounds] [folder]: the poster of a large video (default 1 GiB)
// against that of a 10 MiB one of the same encoding, both through shell_thumbnail with the real
// decoder as a bounded child process, as the refresh runs it. The videos are raw 1280 by 720 frames
// in a .mov whose index sits at the end (as most cameras write it), made by ffmpeg first.
//
// The poster needs the index and the first frame only, so the large video should cost little more
// than the small one. Each round times both back to back, alternating which goes first; the printed
// ratio is the median of the per-round ratios. Target: large <= 2x small. Exits 1 when it is missed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media/shell_thumbnail.h"
#include "platform/process_launcher.h"
#include "platform/places.h"

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;

constexpr std::uint64_t kSmallBytes = 10ULL << 20;
constexpr std::uint64_t kFrameBytes = 1280ULL * 720 * 2;  // one raw uyvy422 frame
constexpr double kTarget = 2.0;

void make_video(const fs::path& path, std::uint64_t bytes) {
  const std::uint64_t frames = std::max<std::uint64_t>(1, bytes / kFrameBytes);
  const std::string command = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=1280x720:r=25 -frames:v " +
                              std::to_string(frames) + " -c:v rawvideo -pix_fmt uyvy422 -y '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "could not make %s\n", path.c_str());
    std::exit(2);
  }
}

double poster_seconds(const kv::platform::ProcessLauncher& launcher, const kv::media::PosterPrograms& programs,
                      const fs::path& video) {
  const auto start = Clock::now();
  const auto poster = kv::media::shell_thumbnail(launcher, programs, video);
  const double took = seconds_since(start);
  if (!poster) {
    std::fprintf(stderr, "no poster of %s\n", video.c_str());
    std::exit(2);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  kvbench::BenchFolder folder(args.parent, "kv-poster-bench");
  const fs::path small = folder.path / "small.mov";
  const fs::path large = folder.path / "large.mov";
  make_video(small, kSmallBytes);
  make_video(large, args.media_bytes);

  const auto launcher = kv::platform::bounded_process_launcher();
  const auto programs = kv::media::poster_programs(kv::platform::built_settings());
  poster_seconds(launcher, programs, small);  // warm the decoder's own files into the page cache

  std::vector<double> ratios;
  double small_total = 0, large_total = 0;
  for (int round = 0; round < args.rounds; ++round) {
    double small_time = 0, large_time = 0;
    if (round % 2 == 0) {
      small_time = poster_seconds(launcher, programs, small);
      large_time = poster_seconds(launcher, programs, large);
    } else {
      large_time = poster_seconds(launcher, programs, large);
      small_time = poster_seconds(launcher, programs, small);
    }
    small_total += small_time;
    large_total += large_time;
    ratios.push_back(large_time / small_time);
  }
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ratios[ratios.size() / 2];
  std::printf("poster of a %.0f MiB video: %.3f s, of a 10 MiB one: %.3f s (mean of %d rounds)\n",
              static_cast<double>(fs::file_size(large)) / (1 << 20), large_total / args.rounds,
              small_total / args.rounds, args.rounds);
  std::printf("poster ratio large/small: %.2fx (target <= %.1fx) %s\n", ratio, kTarget, ratio <= kTarget ? "ok" : "MISSED");
  return ratio <= kTarget ? 0 : 1;
}
