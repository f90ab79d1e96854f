// Local clients that are idle, slow, silent or rude cannot pin the player's threads without bound,
// stall it for others, or end the program: each is cut at its deadline, and a real request gets in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "media/playback.h"
#include "playback_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace playbacktest;
using namespace std::chrono_literals;

constexpr const char* kHealthAnswer =
    "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\nAccept-Ranges: bytes\r\n\r\n";

// The thread count once it has held still for half a second: the server's threads from earlier
// requests have ended.
int settled_thread_count() {
  int last = thread_count();
  auto still_since = std::chrono::steady_clock::now();
  // The wait is bounded: if the count never holds still, the last one seen is returned after 40
  // seconds.
  const auto give_up = still_since + 40s;
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    const int now = thread_count();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > 500ms) {
      break;
    }
  }
  return last;
}

// With SOCK_NONBLOCK connect returns before the handshake is done, and its result is ignored, so a
// caller can start hundreds of connections without being held up by a server that takes in no
// more.
FileHandle connect_without_waiting(std::uint16_t port) {
  FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return socket;
}

// A connected client with a small receive buffer, so the server's writes stall soon.
FileHandle connect_with_small_window(std::uint16_t port) {
  FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connect, because the window offered in the handshake depends on the buffer size.
  const int small = 4096;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) socket.reset();
  return socket;
}

std::string get_request(const PlayerUrl& url) { return "GET " + url.path + " HTTP/1.1\r\n\r\n"; }

// The tests share one registered 64 MiB file, far more than the 4096-byte receive buffer asked for
// above, so a body cannot finish while its client does not read. The folder has to outlive the
// tests that request the file, so it is created and deleted per suite.
class PlaybackAbuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new kvtest::TempDir;
    write_patterned_file(*folder_ / "big.webm", 64ULL << 20);
    big_ = register_file(*folder_ / "big.webm");
  }
  static void TearDownTestSuite() { delete folder_; }

  static inline kvtest::TempDir* folder_ = nullptr;
  static inline PlayerUrl big_;
};

TEST_F(PlaybackAbuse, FiveHundredIdleConnectionsNeverRaiseTheThreadsPastTheCap) {
  // Threads of the whole process are counted, so leftovers of an earlier test would shift the
  // comparisons below.
  const int baseline = settled_thread_count();
  std::vector<FileHandle> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(connect_without_waiting(big_.port));

  int most = 0;
  // Each poll raises the peak, and the peak, not the current count, is compared with the cap; the
  // two-second loop then watches for any overshoot.
  EXPECT_TRUE(eventually([&] { return (most = std::max(most, thread_count())) >= baseline + kv::media::kMaxPlaybackConnections; }, 5s))
      << "the server took in only " << most - baseline << " connections";
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, thread_count());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most, baseline + kv::media::kMaxPlaybackConnections);

  idle.clear();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(playbacktest::exchange(big_.port, "GET /health HTTP/1.1\r\n\r\n"), kHealthAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(eventually([&] { return thread_count() <= baseline; }, 10s)) << "connection threads were left behind";
}

TEST_F(PlaybackAbuse, AClientThatNeverReadsIsDroppedAfterTheSendDeadline) {
  const int baseline = settled_thread_count();
  FileHandle stalled = connect_with_small_window(big_.port);
  ASSERT_TRUE(stalled.is_open());
  ASSERT_TRUE(send_bytes(stalled.get(), get_request(big_)));
  const auto sent = std::chrono::steady_clock::now();
  // One connection shows as one extra thread, so the count falling back tells that the server gave
  // up on this client.
  ASSERT_TRUE(eventually([&] { return thread_count() == baseline + 1; }, 5s));

  EXPECT_TRUE(eventually([&] { return thread_count() == baseline; }, 50s)) << "the writer's thread is still there";
  const auto dropped_after = std::chrono::steady_clock::now() - sent;
  // The lower bound rules out a server that drops a stalled client at once; the 50-second wait
  // above is the upper bound.
  EXPECT_GE(dropped_after, 25s) << "dropped before its deadline";

  // Reading starts only now and drains what was already buffered; fewer than 64 MiB in total shows
  // that the body was cut off.
  const Received rest = read_until_closed(stalled.get(), 20s);
  EXPECT_TRUE(rest.closed);
  EXPECT_LT(rest.bytes.size(), 64ULL << 20);
}

TEST_F(PlaybackAbuse, ClientsThatResetMidBodyLeaveTheProgramServing) {
  const int baseline = settled_thread_count();
  std::vector<std::thread> clients;
  std::atomic<int> began{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      FileHandle socket = connect_to(big_.port);
      if (!socket.is_open() || !send_bytes(socket.get(), get_request(big_))) return;
      char buffer[65536];
      std::size_t got = 0;
      // 300000 bytes are past the head but a small part of 64 MiB, so the reset at the end of the
      // lambda falls in the middle of the body.
      while (got < 300000) {
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      ++began;
      const linger abort_on_close{1, 0};  // close() sends a reset instead of a goodbye
      ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    });
  }
  for (std::thread& client : clients) client.join();
  // A client that fails early returns without counting, so 16 here proves that each one got into
  // the body.
  EXPECT_EQ(began.load(), 16);

  // Still alive (a SIGPIPE would have ended this program) and still answering.
  EXPECT_EQ(playbacktest::exchange(big_.port, "GET /health HTTP/1.1\r\n\r\n"), kHealthAnswer);
  EXPECT_TRUE(eventually([&] { return thread_count() <= baseline; }, 10s));
}

TEST_F(PlaybackAbuse, TricklingAndSippingClientsHoldTheServerNoLongerThanTheHeadDeadline) {
  const int baseline = settled_thread_count();
  const std::string head = get_request(big_);
  // Two ways to be slow: tricklers send their request head a byte at a time, sippers send it whole
  // and then read one byte per step.
  std::vector<FileHandle> tricklers;
  std::vector<FileHandle> sippers;
  for (int i = 0; i < 32; ++i) {
    tricklers.push_back(connect_to(big_.port));
    ASSERT_TRUE(send_bytes(tricklers.back().get(), head.substr(0, 1)));
  }
  for (int i = 0; i < 32; ++i) {
    sippers.push_back(connect_with_small_window(big_.port));
    ASSERT_TRUE(send_bytes(sippers.back().get(), head));
  }
  ASSERT_TRUE(eventually([&] { return thread_count() >= baseline + 64; }, 5s)) << "the 64 were not all taken in";

  std::atomic<bool> stop{false};
  std::thread driver([&] {
    // Starts at 1 because byte 0 of the head was sent above. Send results are ignored, as the
    // server may already have closed the connection.
    for (std::size_t step = 1; !stop; ++step) {
      for (FileHandle& trickler : tricklers) {
        if (step < head.size()) send_bytes(trickler.get(), head.substr(step, 1));
      }
      for (FileHandle& sipper : sippers) {
        // MSG_DONTWAIT keeps a sipper with nothing to read from holding up the other clients in
        // this loop.
        char byte;
        ::recv(sipper.get(), &byte, 1, MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(500ms);
    }
  });

  const auto asked = std::chrono::steady_clock::now();
  const std::string answer = playbacktest::exchange(big_.port, "GET /health HTTP/1.1\r\n\r\n");
  const auto waited = std::chrono::steady_clock::now() - asked;
  // The driver uses both vectors by reference, so it must be joined before they are cleared, and
  // before its std::thread is destroyed, which would end the program.
  stop = true;
  driver.join();
  EXPECT_EQ(answer, kHealthAnswer);
  EXPECT_LT(waited, 13s);
  for (FileHandle& trickler : tricklers) {
    const Received cut = read_until_closed(trickler.get(), 1s);
    EXPECT_TRUE(cut.closed && cut.bytes.empty()) << "a trickler past its head deadline was answered or kept";
  }

  tricklers.clear();
  sippers.clear();
  EXPECT_TRUE(eventually([&] { return thread_count() <= baseline; }, 10s));
}

}  // namespace
