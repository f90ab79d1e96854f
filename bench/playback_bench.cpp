// playback_bench [media bytes] [rounds] [folder]: the local player's throughput and its seeks.
//
// 1. A GET of a warm file (512 MiB by default) read to its end over 127.0.0.1, against
//    `cat file > /dev/null`. Each round runs both, alternating
//    which goes first; the printed ratio is the median of the per-round ratios of throughputs.
//    Target: the player reaches at least half of cat's throughput.
// 2. The first byte of a range in the last MiB of a 2 GiB sparse file, from sending the request:
//    the median of 25 requests at different offsets. Target: under 10 ms (a seek, not a read-through).
// Exits 1 when a target is missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media/playback.h"

extern char** environ;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;
using kvbench::median;

constexpr double kThroughputTarget = 0.5;
constexpr double kFirstByteTargetMs = 10.0;
constexpr std::uint64_t kSparseSize = 2ULL << 30;

[[noreturn]] void give_up(const char* what) {
  std::perror(what);
  std::exit(2);
}

struct Url {
  std::uint16_t port = 0;
  std::string path;
};

Url register_file(const std::filesystem::path& file) {
  const auto url = kv::media::register_playback(file, 0);
  if (!url) {
    std::fprintf(stderr, "register_playback: %s\n", url.error().c_str());
    std::exit(2);
  }
  const std::size_t colon = url->find(':', 7);
  const std::size_t slash = url->find('/', colon);
  return {static_cast<std::uint16_t>(std::stoul(url->substr(colon + 1, slash - colon - 1))), url->substr(slash)};
}

int connect_and_ask(const Url& url, const std::string& headers) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(url.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) give_up("connect");
  const std::string request = "GET " + url.path + " HTTP/1.1\r\n" + headers + "\r\n";
  if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) give_up("send");
  return socket;
}

// Reads `socket` to its end into one buffer, as a player would before decoding; the byte count.
std::uint64_t drain(int socket) {
  static std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(socket, buffer.data(), buffer.size());
    if (got <= 0) return total;
    total += static_cast<std::uint64_t>(got);
  }
}

// Seconds for the player's whole answer to a GET of the file.
double time_get(const Url& url, std::uint64_t size) {
  const auto start = Clock::now();
  const int socket = connect_and_ask(url, "");
  const std::uint64_t got = drain(socket);
  const double seconds = seconds_since(start);
  ::close(socket);
  if (got < size) {
    std::fprintf(stderr, "the player sent %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(size));
    std::exit(2);
  }
  return seconds;
}

// Seconds for `cat file > /dev/null`: the plainest reading of the warm file.
double time_cat(const std::filesystem::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
  const auto start = Clock::now();
  pid_t child = 0;
  if (posix_spawnp(&child, "cat", &actions, nullptr, argv, environ) != 0) give_up("cat");
  int status = 0;
  ::waitpid(child, &status, 0);
  const double seconds = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("cat");
  return seconds;
}

// Milliseconds from sending a range request to its first body byte.
double first_byte_ms(const Url& url, std::uint64_t start) {
  const auto asked = Clock::now();
  const int socket = connect_and_ask(url, "Range: bytes=" + std::to_string(start) + "-\r\n");
  std::string head;
  char byte = 0;
  // The head ends with a blank line; the byte after it is the body's first.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::read(socket, &byte, 1) != 1) give_up("head");
    head.push_back(byte);
  }
  if (::read(socket, &byte, 1) != 1) give_up("body");
  const double ms = seconds_since(asked) * 1000.0;
  ::close(socket);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  if (argc <= 1) args.media_bytes = 512ULL << 20;
  kvbench::BenchFolder folder(args.parent, "kv-playback-bench");
  const auto media = folder.path / "film.webm";
  kvbench::write_media(media, args.media_bytes);
  const Url url = register_file(media);
  time_cat(media);  // warms the page cache

  std::vector<double> ratios;
  double get_seconds = 0, cat_seconds = 0;
  for (int round = 0; round < args.rounds; ++round) {
    if (round % 2 == 0) {
      get_seconds = time_get(url, args.media_bytes);
      cat_seconds = time_cat(media);
    } else {
      cat_seconds = time_cat(media);
      get_seconds = time_get(url, args.media_bytes);
    }
    ratios.push_back(cat_seconds / get_seconds);  // the player's throughput over cat's
  }
  const double mib = static_cast<double>(args.media_bytes) / (1 << 20);
  const double throughput = median(ratios);
  std::printf("GET of %.0f MiB: %.0f MiB/s; cat: %.0f MiB/s; ratio %.2f of cat (target >= %.2f)\n", mib,
              mib / get_seconds, mib / cat_seconds, throughput, kThroughputTarget);

  const auto sparse = folder.path / "sparse.mp4";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kSparseSize)) != 0) give_up("sparse file");
    ::close(fd);
  }
  const Url sparse_url = register_file(sparse);
  std::vector<double> first_bytes;
  for (int i = 0; i < 25; ++i) {
    first_bytes.push_back(first_byte_ms(sparse_url, kSparseSize - (1 << 20) + static_cast<std::uint64_t>(i) * 40000));
  }
  const double first_byte = median(first_bytes);
  std::printf("first byte of a range in the last MiB of 2 GiB: %.3f ms (target < %.0f ms)\n", first_byte,
              kFirstByteTargetMs);

  const bool met = throughput >= kThroughputTarget && first_byte < kFirstByteTargetMs;
  if (!met) std::printf("a target was missed\n");
  return met ? 0 : 1;
}
