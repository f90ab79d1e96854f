// Unsigned big-endian integers as the proof package layout stores them.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvxproof {

// Writes the low N bytes of `value` to `out`, most significant first.
template <std::size_t N>
void put_big_endian(std::uint8_t* out, std::uint64_t value) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
}

// The value of the `size` (at most 8) bytes at `bytes`, most significant first.
inline std::uint64_t read_big_endian(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace kvxproof
