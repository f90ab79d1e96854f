/*
 * Speaks to the local player over plain loopback sockets and makes file contents that can be
 * predicted from their offsets. A test registers a file, gets its address split into port and
 * path, and sends a request through exchange, which connects, sends, and reads until the server
 * closes or the time limit passes. Failures come back as closed handles, false or marker text, so
 * the calling test decides what they mean. The pattern writer and the expected slices share one
 * byte function, which lets a body be checked without reading the file again.
 */
#include "playback_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "media/playback.h"

namespace playbacktest {

PlayerUrl split_url(const std::string& url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  PlayerUrl parts;
  // An address of another form gives port 0 and an empty path.
  if (!url.starts_with(prefix)) return parts;
  const std::size_t slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return parts;
  parts.port = static_cast<std::uint16_t>(std::stoul(url.substr(prefix.size(), slash - prefix.size())));
  parts.path = url.substr(slash);
  return parts;
}

PlayerUrl register_file(const std::filesystem::path& file) {
  auto url = kv::media::register_playback(file, 0);
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds an address.
  EXPECT_TRUE(url.has_value()) << url.error();
  return url ? split_url(*url) : PlayerUrl{};
}

FileHandle connect_to(std::uint16_t port) {
  FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) socket.reset();
  return socket;
}

bool send_bytes(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; otherwise SIGPIPE could end the whole test program.
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Received read_until_closed(int socket, std::chrono::milliseconds limit) {
  Received received;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + limit;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{socket, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // again and ends the loop once it is used up.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got > 0) {
      received.bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Reading 0 bytes is an orderly close and a negative result is an error. Both count as closed,
    // but only ECONNRESET counts as a reset.
    received.closed = true;
    received.reset = got < 0 && errno == ECONNRESET;
    break;
  }
  received.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return received;
}

std::string exchange(std::uint16_t port, std::string_view request) {
  FileHandle socket = connect_to(port);
  if (!socket.is_open() || !send_bytes(socket.get(), request)) return "(no connection)";
  const Received received = read_until_closed(socket.get());
  // The added text keeps an answer cut off by the time limit from equalling an expected one.
  return received.closed ? received.bytes : received.bytes + "(still open)";
}

std::string patterned_slice(std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) {
    const std::uint64_t at = offset + i;
    // The first term repeats every 256 bytes; the others shift it per 256-byte block and per 64
    // KiB. Offsets 0, 256 and 65536 give 0, 7 and 1, so a slice taken from the wrong block does
    // not match.
    bytes[i] = static_cast<char>((at * 131 + (at >> 8) * 7 + (at >> 16)) & 0xff);
  }
  return bytes;
}

void write_patterned_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr std::uint64_t kPiece = 1 << 20;
  for (std::uint64_t at = 0; at < size; at += kPiece) {
    // The last piece is cut to what remains: 3,000,000 bytes are two pieces of 1,048,576 and one
    // of 902,848.
    const std::string piece = patterned_slice(at, std::min(kPiece, size - at));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace playbacktest
