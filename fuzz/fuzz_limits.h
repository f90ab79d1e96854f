// What the fuzz targets and their seed corpus agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvfuzz {

// Every seed package opens with this key, so mutations reach the chunks behind chunk 0.
inline constexpr std::string_view kUnlockKey = "fuzz-unlock-key";

// Counts the reader derives are skipped above this: up to its limit of 10,000,000 rounds each would
// cost seconds of PBKDF2 and tell us nothing.
inline constexpr std::uint64_t kMaxIterations = 64;
// Counts above this the reader must refuse before deriving anything; such inputs are run, so that a
// reader deriving first shows up as a fuzzing time-out.
inline constexpr std::uint64_t kReaderRefusesAbove = 10'000'000;

// The largest canonical "iterations": value in `data` (saturating), or 0 when there is none. Only
// the canonical spelling matters: the reader refuses every other header before it derives a key.
inline std::uint64_t largest_iterations(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "\"iterations\":";
  std::uint64_t largest = 0;
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::uint64_t value = 0;
    for (std::size_t i = at + kKey.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value > UINT64_MAX / 10 - 9 ? UINT64_MAX : value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (value > largest) largest = value;
  }
  return largest;
}

// True when some canonical "iterations": value lies in the range the reader would honour at a cost.
inline bool asks_for_costly_key(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "\"iterations\":";
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::uint64_t value = 0;
    for (std::size_t i = at + kKey.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value > UINT64_MAX / 10 - 9 ? UINT64_MAX : value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (value > kMaxIterations && value <= kReaderRefusesAbove) return true;
  }
  return false;
}

}  // namespace kvfuzz
