// Reads and writes at a given offset of a descriptor, which several threads can do on one file at
// once, and the running of one piece of work on several threads.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "kvxproof/crypto.h"
#include "system_error_text.h"

namespace kvxproof {

// Fills `out` from `offset` on as far as the file goes: the byte count, or the system's text.
inline tl::expected<std::size_t, std::string> read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::make_unexpected(system_error_text(errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Writes all of `bytes` at `offset`, or gives the system's text.
inline tl::expected<void, std::string> write_at(int fd, ByteView bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return tl::make_unexpected(system_error_text(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(put));
    offset += static_cast<std::uint64_t>(put);
  }
  return {};
}

// Runs `work(0)` on the calling thread and `work(1)` to `work(count - 1)` on threads of their own,
// fewer when the system refuses a thread (the work then has to be shared out by the threads that
// run); every thread is joined before it returns.
inline void run_on_threads(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace kvxproof
