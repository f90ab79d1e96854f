// The local player's answers, byte for byte, over raw sockets on 127.0.0.1: its routes, single
// ranges, HEAD, 405 and 416, the head-reading rules, and what it does with files that vanish or are
// not files; and its start when the port is taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "media/playback.h"
#include "playback_fixture.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace {

using kv::media::ByteRange;
using namespace playbacktest;
using namespace std::chrono_literals;

TEST(PlaybackRanges, SingleRangesAreHonouredAndEverythingElseIsUnsatisfiable) {
  struct Case {
    const char* value;
    std::uint64_t size;
    std::optional<ByteRange> range;
  };
  // An end past the file is cut back to the last byte, but a start at or past the size is refused.
  // Each number may carry one plus sign, and white space is accepted only around the whole value.
  // 18446744073709551615 is the largest 64-bit number and still parses; one more overflows and
  // refuses the range instead of wrapping. An empty file has no satisfiable range.
  const Case cases[] = {
      {"bytes=0-", 10000, ByteRange{0, 9999}},
      {"bytes=9000-20000", 10000, ByteRange{9000, 9999}},
      {"bytes=5-5", 10000, ByteRange{5, 5}},
      {"bytes=9999-", 10000, ByteRange{9999, 9999}},
      {"  bytes=1-2 \t", 10000, ByteRange{1, 2}},
      {"bytes=+3-+4", 10000, ByteRange{3, 4}},
      {"bytes=0-18446744073709551615", 10000, ByteRange{0, 9999}},
      {"bytes=10000-", 10000, std::nullopt},
      {"bytes=-500", 10000, std::nullopt},
      {"bytes=0-1,5-9", 10000, std::nullopt},
      {"bytes=5-2", 10000, std::nullopt},
      {"items=0-1", 10000, std::nullopt},
      {"Bytes=0-1", 10000, std::nullopt},
      {"bytes 0-1", 10000, std::nullopt},
      {"bytes=", 10000, std::nullopt},
      {"bytes=5", 10000, std::nullopt},
      {"bytes=+-5", 10000, std::nullopt},
      {"bytes=1-+", 10000, std::nullopt},
      {"bytes=++1-2", 10000, std::nullopt},
      {"bytes=-1-2", 10000, std::nullopt},
      {"bytes= 1-2", 10000, std::nullopt},
      {"bytes=1 -2", 10000, std::nullopt},
      {"bytes=1- 2", 10000, std::nullopt},
      {"bytes=0x1-2", 10000, std::nullopt},
      {"bytes=18446744073709551616-", 10000, std::nullopt},
      {"bytes=1-18446744073709551616", 10000, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::media::parse_byte_range(c.value, c.size), c.range) << '"' << c.value << "\" of " << c.size;
  }
  EXPECT_EQ(kv::media::content_range_value(ByteRange{0, 9999}, 10000), "bytes 0-9999/10000");
  // The same text must come out near the top of the 64-bit range, where a signed or narrower
  // conversion would print other digits.
  EXPECT_EQ(kv::media::content_range_value(ByteRange{18446744073709551614ULL, 18446744073709551614ULL},
                                           18446744073709551615ULL),
            "bytes 18446744073709551614-18446744073709551614/18446744073709551615");
}

TEST(PlaybackRanges, ContentTypesFollowTheExtensionInAnyCase) {
  // Only what follows the last dot of the last path component counts, so "a.tar.webm" is WebM
  // while "dir.mp4/clip" has no extension. A name that is just a dot and letters, such as ".mp4",
  // has none either. Unknown or malformed extensions fall back to the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"a.mp4", "video/mp4"},         {"a.M4V", "video/mp4"},
      {"a.mov", "video/quicktime"},   {"a.Qt", "video/quicktime"},
      {"a.webm", "video/webm"},       {"a.mp3", "audio/mpeg"},
      {"a.m4a", "audio/mp4"},         {"a.aac", "audio/mp4"},
      {"a.wav", "audio/wav"},         {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},       {"a.png", "image/png"},
      {"a.gif", "image/gif"},         {"a.webp", "image/webp"},
      {"a.pdf", "application/pdf"},   {"a.htm", "text/html; charset=utf-8"},
      {"a.HTML", "text/html; charset=utf-8"}, {"a.txt", "text/plain; charset=utf-8"},
      {"a.text", "text/plain; charset=utf-8"}, {"a.csv", "text/plain; charset=utf-8"},
      {"a.md", "text/plain; charset=utf-8"},   {"a.mkv", "application/octet-stream"},
      {"noextension", "application/octet-stream"}, {"a.", "application/octet-stream"},
      {".mp4", "application/octet-stream"},        {"dir.mp4/clip", "application/octet-stream"},
      {"a.tar.webm", "video/webm"},                {"a.mp\xff", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(kv::media::playback_mime_type(name), type) << name;
}

// A registered 10,000-byte MP4, an empty text file, and their URLs on this program's server.
class PlaybackHeads : public ::testing::Test {
 protected:
  // Registering the first file starts the server if no earlier test in this process did. Later
  // registrations join the same one, so clip_.port also serves empty_.path.
  void SetUp() override {
    write_patterned_file(folder_ / "clip.mp4", 10000);
    kvtest::write_file(folder_ / "empty.txt", "");
    clip_ = register_file(folder_ / "clip.mp4");
    empty_ = register_file(folder_ / "empty.txt");
  }

  // Each entry in `headers` must bring its own line end, because only the blank line that closes
  // the head is added here. A missing one would leave the head unfinished and the server waiting
  // for more.
  std::string get(const std::string& method, const std::string& target, const std::string& headers = "") {
    return playbacktest::exchange(clip_.port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
  }

  // The head of an answer without a body. `extra` goes after the fixed headers and needs its own
  // line end; header order matters because answers are compared as whole strings.
  static std::string empty_head(const std::string& status, const std::string& extra = "") {
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\nAccept-Ranges: bytes\r\n" + extra + "\r\n";
  }
  // The head of an answer about a file. For HEAD this is the complete expected answer; for GET the
  // test appends the body, whose size must equal `length`.
  static std::string file_head(const std::string& status, const std::string& type, std::uint64_t length,
                               const std::string& extra = "") {
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nAccept-Ranges: bytes\r\n" + extra + "\r\n";
  }

  kvtest::TempDir folder_;
  PlayerUrl clip_;
  PlayerUrl empty_;
};

TEST_F(PlaybackHeads, EachRequestGetsItsExactAnswer) {
  // The first three characters, "/p/", stay as they are so that only the token changes case. The
  // request then reaches the file route and shows that tokens are compared exactly.
  const std::string upper_token = [&] {
    std::string path = clip_.path;
    std::transform(path.begin() + 3, path.end(), path.begin() + 3, [](unsigned char c) { return std::toupper(c); });
    return path;
  }();
  const std::string not_found = empty_head("404 Not found");
  // A refused range still reports the file's size, with a star in place of the range, so the
  // client can ask again within bounds.
  const std::string unsatisfiable = empty_head("416 Range not satisfiable", "Content-Range: bytes */10000\r\n");
  struct Case {
    const char* label;
    std::string method, target, headers, answer;
  };
  // The order of the server's checks shows in the combinations. An empty file answers 200 with no
  // body even to POST or with a range, so its size is looked at before either. HEAD ignores a
  // range and reports the full 10,000 bytes. A header whose name is not exactly Range, in any
  // case, is ignored, and the whole file is sent. Targets are matched as raw text, so a query
  // string or an encoded slash leads to 404.
  const Case cases[] = {
      {"health", "GET", "/health", "", empty_head("204 No Content")},
      {"health, any method", "DELETE", "/health", "", empty_head("204 No Content")},
      {"whole file", "GET", clip_.path, "", file_head("200 OK", "video/mp4", 10000) + patterned_slice(0, 10000)},
      {"open range", "GET", clip_.path, "Range: bytes=0-\r\n",
       file_head("206 Partial Content", "video/mp4", 10000, "Content-Range: bytes 0-9999/10000\r\n") +
           patterned_slice(0, 10000)},
      {"end past the file", "GET", clip_.path, "Range: bytes=9000-20000\r\n",
       file_head("206 Partial Content", "video/mp4", 1000, "Content-Range: bytes 9000-9999/10000\r\n") +
           patterned_slice(9000, 1000)},
      {"one byte", "GET", clip_.path, "Range: bytes=4096-4096\r\n",
       file_head("206 Partial Content", "video/mp4", 1, "Content-Range: bytes 4096-4096/10000\r\n") +
           patterned_slice(4096, 1)},
      {"start at the size", "GET", clip_.path, "Range: bytes=10000-\r\n", unsatisfiable},
      {"suffix", "GET", clip_.path, "Range: bytes=-500\r\n", unsatisfiable},
      {"two ranges", "GET", clip_.path, "Range: bytes=0-1,5-9\r\n", unsatisfiable},
      {"backwards", "GET", clip_.path, "Range: bytes=5-2\r\n", unsatisfiable},
      {"another unit", "GET", clip_.path, "Range: items=0-1\r\n", unsatisfiable},
      {"name in capitals, no space", "GET", clip_.path, "RANGE:bytes=5-9\r\n",
       file_head("206 Partial Content", "video/mp4", 5, "Content-Range: bytes 5-9/10000\r\n") + patterned_slice(5, 5)},
      {"first range header wins", "GET", clip_.path, "range: bytes=1-1\r\nRange: bytes=2-2\r\n",
       file_head("206 Partial Content", "video/mp4", 1, "Content-Range: bytes 1-1/10000\r\n") + patterned_slice(1, 1)},
      {"space before the colon", "GET", clip_.path, "Range : bytes=5-9\r\n",
       file_head("200 OK", "video/mp4", 10000) + patterned_slice(0, 10000)},
      {"longer name", "GET", clip_.path, "Ranges: bytes=5-9\r\n",
       file_head("200 OK", "video/mp4", 10000) + patterned_slice(0, 10000)},
      {"HEAD with a range", "HEAD", clip_.path, "Range: bytes=5-9\r\n", file_head("200 OK", "video/mp4", 10000)},
      {"POST", "POST", clip_.path, "", empty_head("405 Method not allowed")},
      {"lower-case method", "get", clip_.path, "", empty_head("405 Method not allowed")},
      {"POST to an empty file", "POST", empty_.path, "Range: bytes=0-0\r\n",
       file_head("200 OK", "text/plain; charset=utf-8", 0)},
      {"range of an empty file", "GET", empty_.path, "Range: bytes=5-9\r\n",
       file_head("200 OK", "text/plain; charset=utf-8", 0)},
      {"query string", "GET", clip_.path + "?t=1", "", not_found},
      {"upper-case token", "GET", upper_token, "", not_found},
      {"unknown token", "GET", "/p/0123456789abcdef0123456789abcdef", "", not_found},
      {"no token", "GET", "/p/", "", not_found},
      {"other route", "GET", "/", "", not_found},
      {"encoded path", "GET", "/p%2F" + clip_.path.substr(3), "", not_found},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.method, c.target, c.headers), c.answer) << c.label;
  }
}

TEST_F(PlaybackHeads, ARequestLineWithoutVersionOrHeadersIsStillServed) {
  // The line has a method and a target but no version, and no header follows; the blank line alone
  // completes the head.
  EXPECT_EQ(playbacktest::exchange(clip_.port, "GET /health\r\n\r\n"), empty_head("204 No Content"));
  // Words are split at any white space, a no-break space and tabs included.
  EXPECT_EQ(playbacktest::exchange(clip_.port, "\tHEAD\xc2\xa0" + clip_.path + "\xe2\x80\x83HTTP/1.1\r\n\r\n"),
            file_head("200 OK", "video/mp4", 10000));
  // The peer's half-close ends the head as well as the blank line does.
  FileHandle socket = connect_to(clip_.port);
  // There is not even a line end here, so only the shutdown that follows tells the server that no
  // more of the request will come.
  ASSERT_TRUE(send_bytes(socket.get(), "HEAD " + clip_.path));
  ::shutdown(socket.get(), SHUT_WR);
  EXPECT_EQ(read_until_closed(socket.get()).bytes, file_head("200 OK", "video/mp4", 10000));
}

TEST_F(PlaybackHeads, AnOverlongHeadWithoutItsBlankLineIsParsedFromWhatArrived) {
  FileHandle socket = connect_to(clip_.port);
  // The range stands before the padding, so it lies in the part that has arrived when the server
  // stops reading. The head never gets its blank line and the client keeps its side open, so
  // neither of the usual ends of a head occurs.
  const std::string head = "GET " + clip_.path + " HTTP/1.1\r\nRange: bytes=1-3\r\nX-Padding: " + std::string(9000, 'a');
  ASSERT_TRUE(send_bytes(socket.get(), head));
  // The limit is below the five seconds after which a silent client is cut, so a close seen here
  // comes from the answer and not from that timeout.
  const Received received = read_until_closed(socket.get(), 4s);
  EXPECT_TRUE(received.closed) << "the server waited for more instead of answering";
  EXPECT_EQ(received.bytes,
            file_head("206 Partial Content", "video/mp4", 3, "Content-Range: bytes 1-3/10000\r\n") + patterned_slice(1, 3));
}

TEST_F(PlaybackHeads, AFileThatIsGoneOrIsNoLongerAFileIsNotFound) {
  // Registering succeeds although nothing exists at the path yet. The file is looked up when a
  // request comes, which is why its removal afterwards shows as 404 and not as a failed
  // registration.
  const PlayerUrl gone = register_file(folder_ / "gone.mp4");
  kvtest::write_file(folder_ / "gone.mp4", "short-lived");
  std::filesystem::remove(folder_ / "gone.mp4");
  EXPECT_EQ(get("GET", gone.path), empty_head("404 Not found"));

  // A FIFO swapped in for a registered file would block a plain open until a writer came.
  const PlayerUrl pipe = register_file(folder_ / "pipe.webm");
  ASSERT_EQ(::mkfifo((folder_ / "pipe.webm").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get("GET", pipe.path), empty_head("404 Not found"));
  // The bound tells a prompt refusal from an open that waits for a writer. The client itself would
  // wait up to 20 seconds before giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // A directory can be registered and opened too, so its kind has to be examined before it is
  // served. The name ends in .mp4 to show that the extension does not decide.
  std::filesystem::create_directory(folder_ / "folder.mp4");
  EXPECT_EQ(get("GET", register_file(folder_ / "folder.mp4").path), empty_head("404 Not found"));
}

TEST_F(PlaybackHeads, RegisteringTheSamePathTwiceGivesTwoWorkingAddresses) {
  const auto first = kv::media::register_playback(folder_ / "clip.mp4", 0);
  const auto second = kv::media::register_playback(folder_ / "clip.mp4", 0);
  // This must stop the test on failure, because both results are dereferenced below.
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const std::string& url : {*first, *second}) {
    const PlayerUrl parts = split_url(url);
    // "/p/" takes 3 characters and the token 32. Stopping on a wrong size also keeps begin() + 3
    // inside the string in the next check.
    ASSERT_EQ(parts.path.size(), 3u + 32u) << url;
    EXPECT_TRUE(std::all_of(parts.path.begin() + 3, parts.path.end(),
                            [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }))
        << url;
    // Both addresses are asked after both were made, so the second registration must not have
    // replaced the first.
    EXPECT_EQ(get("HEAD", parts.path), file_head("200 OK", "video/mp4", 10000));
  }
}

TEST_F(PlaybackHeads, AClientSilentForFiveSecondsIsCutWithoutAnAnswer) {
  struct Case {
    const char* label;
    std::string sent;
  };
  // The second client sends a full request line but no blank line. It shows that a started head is
  // cut like an empty one and is not answered from what arrived.
  const Case cases[] = {{"nothing at all", ""}, {"half a head", "GET " + clip_.path + " HTTP/1.1\r\n"}};
  for (const Case& c : cases) {
    FileHandle socket = connect_to(clip_.port);
    ASSERT_TRUE(socket.is_open());
    if (!c.sent.empty()) {
      ASSERT_TRUE(send_bytes(socket.get(), c.sent));
    }
    // Waiting up to 15 seconds, well past the upper bound, lets a late cut be measured and
    // reported as late instead of looking like no cut at all.
    const Received received = read_until_closed(socket.get(), 15s);
    EXPECT_TRUE(received.closed) << c.label;
    EXPECT_EQ(received.bytes, "") << c.label;
    // The lower bound catches a server that drops slow clients too early; the upper one leaves a
    // loaded machine four seconds beyond the expected five.
    EXPECT_GE(received.waited, 4500ms) << c.label;
    EXPECT_LT(received.waited, 9000ms) << c.label;
  }
}

TEST_F(PlaybackHeads, TheListenerIsNamedAndItsSocketsStayOutOfChildProcesses) {
  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // The kernel ends the name in `comm` with a line feed, so the comparison includes it. SetUp
    // has already registered files, so the listener's thread exists by now.
    named = named || kvtest::read_file(task.path() / "comm") == "playback\n";
  }
  EXPECT_TRUE(named) << "no thread is named playback";

  // A connection in service while a child starts: neither it nor the listener may reach the child.
  FileHandle waiting = connect_to(clip_.port);
  // The head is left unfinished on purpose: the server keeps the connection open, waiting for the
  // rest, while the child runs.
  ASSERT_TRUE(send_bytes(waiting.get(), "GET /health"));
  // In the child, /proc/self is the ls process, so the listing shows exactly the descriptors it
  // inherited. A socket among them would appear as a link to "socket:" with a number. The client's
  // own socket is opened close-on-exec by connect_to and does not disturb the check.
  FILE* child = ::popen("ls -l /proc/self/fd", "r");
  ASSERT_NE(child, nullptr);
  std::string listing;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, child)) > 0;) listing.append(buffer, got);
  ::pclose(child);
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

// The server hands out decrypted originals by address: a listener on any other interface would give
// them to anyone on the network. Every listening socket of this process on the player's port is
// looked at, so a second listener beside the loopback one is caught too.
TEST_F(PlaybackHeads, TheListenerIsBoundToLoopbackOnly) {
  int listeners = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The entries are named after descriptor numbers. The iterator's own descriptor is among them,
    // but like files and pipes it is no socket, so getsockname fails on it and it is skipped.
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    int accepting = 0;
    socklen_t flag_length = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) continue;
    // Accepted connections have the same local port as their listener. Only sockets in the
    // listening state are kept, so a connection still open from another test is not counted.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &flag_length) != 0 || !accepting) continue;
    if (bound.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
      // The port is stored in network byte order and must be converted before it is compared with
      // the one from the address.
      if (ntohs(v4.sin_port) != clip_.port) continue;
      ++listeners;
      EXPECT_EQ(ntohl(v4.sin_addr.s_addr), INADDR_LOOPBACK) << "listening on " << ::inet_ntoa(v4.sin_addr);
    } else if (bound.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
      if (ntohs(v6.sin6_port) != clip_.port) continue;
      ++listeners;
      ADD_FAILURE() << "the player listens on IPv6 as well";
    }
  }
  // Exactly one also rules out zero, where the loop would have passed without checking any
  // address.
  EXPECT_EQ(listeners, 1);
}

// Run in a fresh process of its own (its server must not have started yet).
TEST(PlaybackStart, ATakenPortFailsWithTheSystemTextAndTheNextCallTriesAgain) {
  // The parent process only starts the child and expects it to report nothing. The steps below the
  // block run in the child, where this condition is false.
  if (!kvtest::in_test_child()) {
    const std::string said = kvtest::run_test_in_child("PlaybackStart.ATakenPortFailsWithTheSystemTextAndTheNextCallTriesAgain");
    EXPECT_EQ(said, "");
    return;
  }
  kvtest::TempDir folder;
  kvtest::write_file(folder / "clip.mp4", "0123456789");

  FileHandle holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is still 0, so the kernel picks a free one. getsockname then reads it
  // back, which avoids a fixed number that might be taken on the test machine.
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  // Another program answering there is not adopted: it would get the pages' media requests.
  const auto refused = kv::media::register_playback(folder / "clip.mp4", port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The player could not start: Address already in use (os error 98)");
  // The failed start must leave no port behind; otherwise the next call would take the player as
  // running and hand out addresses on a port it does not own.
  EXPECT_EQ(kv::media::playback_port_in_use(), std::nullopt);

  // Closing the holder frees the port. The same call with the same port now succeeds, which shows
  // that the first failure was not remembered.
  holder.reset();
  const auto url = kv::media::register_playback(folder / "clip.mp4", port);
  ASSERT_TRUE(url.has_value()) << url.error();
  const PlayerUrl parts = split_url(*url);
  EXPECT_EQ(parts.port, port);
  EXPECT_EQ(playbacktest::exchange(port, "GET " + parts.path + " HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: video/mp4\r\nContent-Length: 10\r\n"
            "Accept-Ranges: bytes\r\n\r\n0123456789");

  // Once it runs, every later registration is served by it, whatever port the caller names.
  const auto later = kv::media::register_playback(folder / "clip.mp4", static_cast<std::uint16_t>(port + 1));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(split_url(*later).port, port);
}

}  // namespace
