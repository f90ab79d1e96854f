// Clients of the local player for its tests: raw sockets on 127.0.0.1 that send exact bytes and read
// exact answers, and files registered on the test program's own server (started on a free port, as
// the program's is on its fixed one).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.h"

namespace playbacktest {

using kv::platform::FileHandle;

// The URL's parts: the port it names and its path ("/p/<token>").
struct PlayerUrl {
  std::uint16_t port = 0;
  std::string path;
};
PlayerUrl split_url(const std::string& url);

// Registers `file` on this program's server (starting it on a free port first) and splits the URL;
// fails the test when registering fails.
PlayerUrl register_file(const std::filesystem::path& file);

// A connected socket to 127.0.0.1:`port`; not open when the connection failed.
FileHandle connect_to(std::uint16_t port);

// Sends `bytes`; false when the socket failed.
bool send_bytes(int socket, std::string_view bytes);

// Everything the server sends until it closes, or until `limit` passes (then `timed_out`).
struct Received {
  std::string bytes;
  bool closed = false;     // the server closed (or reset) the connection
  bool reset = false;      // it was a reset
  std::chrono::milliseconds waited{0};
};
Received read_until_closed(int socket, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sends `request` on a fresh connection and gives everything answered.
std::string exchange(std::uint16_t port, std::string_view request);

// A file of `size` bytes whose byte at offset i is a fixed function of i, so a slice shows where it
// came from.
void write_patterned_file(const std::filesystem::path& path, std::uint64_t size);
std::string patterned_slice(std::uint64_t offset, std::uint64_t length);

// Threads of this process right now.
int thread_count();

// Polls `done` every 50 ms until it holds or `limit` passes; whether it held.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace playbacktest
