// Stand-in media for the sealing tests: bytes from a fixed generator, so a test can make the same
// media again, and chunks of it differ from their neighbours. Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace kvtest {

// `size` bytes that differ from one chunk to the next; another `seed` gives other bytes.
inline std::string media_bytes(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

}  // namespace kvtest
