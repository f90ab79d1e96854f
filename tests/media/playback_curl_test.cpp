// The local player as an ordinary HTTP client sees it: curl's ranges and HEAD, and many ranges fetched
// at once, each body compared with the file's own bytes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/playback.h"
#include "playback_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace playbacktest;

// Builds the full address from the two parts that split_url took apart, so curl asks for exactly
// the port and path the player handed out.
std::string url_of(const PlayerUrl& url) { return fmt::format("http://127.0.0.1:{}{}", url.port, url.path); }

// Runs `command` (no shell metacharacters from outside: paths are the test's own) and gives its
// standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string output;
  // popen runs the command through the shell and pipes back only standard output. What curl writes
  // to standard error goes to the test's own log, not into `output`.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = ::pclose(pipe);
  // An exit status exists only when the shell ended normally. After a signal the result is -1,
  // which no curl exit code equals.
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(PlaybackCurl, RangesAndHeadAnswerWithTheFilesOwnBytes) {
  kvtest::TempDir folder;
  write_patterned_file(folder / "clip.mov", 3'000'000);
  const std::string url = url_of(register_file(folder / "clip.mov"));
  struct Case {
    const char* range;  // curl's -r; empty for none
    std::uint64_t offset, length;
  };
  // The ranges probe the edges: the first byte, two bytes astride offset 65536, an open end
  // (3,000,000 - 1,000,000 = 2,000,000 bytes), and an end far past the file, which is cut back to
  // the single last byte at 2999999.
  const Case cases[] = {
      {"", 0, 3'000'000},           {"0-0", 0, 1},          {"65535-65536", 65535, 2},
      {"1000000-", 1000000, 2000000}, {"2999999-9999999", 2999999, 1},
  };
  for (const Case& c : cases) {
    const std::string range = *c.range ? std::string(" -r ") + c.range : "";
    // With --fail curl exits non-zero for an HTTP status of 400 or more, so the check for 0 also
    // catches an error answer.
    const auto [body, status] = run("curl -sS --fail" + range + " " + url);
    EXPECT_EQ(status, 0) << c.range;
    EXPECT_TRUE(body == patterned_slice(c.offset, c.length)) << c.range << ": " << body.size() << " bytes";
  }

  const auto [head, status] = run("curl -sS -I " + url);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: video/quicktime\r\nContent-Length: 3000000\r\n"
            "Accept-Ranges: bytes\r\n\r\n");
  // The range starts at the file's size, one past the last byte, so no byte can be given. There is
  // no --fail here: the body is thrown away and the status code is printed for comparison.
  const auto [refused, refused_status] = run("curl -s -o /dev/null -w '%{http_code}' -r 3000000- " + url);
  EXPECT_EQ(refused, "416");
}

TEST(PlaybackCurl, TwoHundredRangesFetchedAtOnceAreEachExact) {
  kvtest::TempDir folder;
  constexpr std::uint64_t kSize = 32ULL << 20;
  write_patterned_file(folder / "large.webm", kSize);
  const std::string url = url_of(register_file(folder / "large.webm"));

  // The seed is fixed, so each run asks for the same 200 ranges and a failure can be repeated.
  std::mt19937_64 random(20);
  struct Fetch {
    std::uint64_t start, end;
  };
  std::vector<Fetch> fetches;
  std::ofstream config(folder / "fetches.conf");
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t start = random() % kSize;
    // Both ends are inclusive, so the largest end allowed is kSize - 1. A range spans at most 2
    // MiB and may overlap others.
    const std::uint64_t end = std::min<std::uint64_t>(kSize - 1, start + random() % (2ULL << 20));
    fetches.push_back({start, end});
    if (i > 0) config << "next\n";
    config << fmt::format("url = \"{}\"\nrange = \"{}-{}\"\noutput = \"{}\"\n", url, start, end,
                          (folder / fmt::format("part{}", i)).string());
  }
  // Closing writes out what the stream still buffers. Without it curl could read a config file
  // that lacks its last entries.
  config.close();

  const auto [output, status] =
      run("curl -sS --no-progress-meter --fail --parallel --parallel-max 200 --config " + (folder / "fetches.conf").string());
  ASSERT_EQ(status, 0) << output;
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    const std::string body = kvtest::read_file(folder / fmt::format("part{}", i));
    // An inclusive range holds one byte more than the difference of its ends: 5-5 is one byte.
    const std::uint64_t length = fetches[i].end - fetches[i].start + 1;
    EXPECT_TRUE(body == patterned_slice(fetches[i].start, length))
        << "range " << fetches[i].start << "-" << fetches[i].end << " gave " << body.size() << " bytes";
  }
}

}  // namespace
