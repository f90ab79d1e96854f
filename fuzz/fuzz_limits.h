// What the fuzz targets and their seed corpus agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvfuzz {

// Every seed package opens with this key, so mutations reach the chunks behind chunk 0.
inline constexpr std::string_view kUnlockKey = "fuzz-unlock-key";

// The format lets a header ask for up to 2^32 - 1 key-derivation rounds; honouring that would turn
// one input into minutes of PBKDF2 and tell us nothing. Inputs asking for more are skipped.
inline constexpr std::uint64_t kMaxIterations = 64;

// True when a canonical "iterations": value in `data` exceeds kMaxIterations. Only the canonical
// spelling matters: the reader refuses every other header before it derives a key.
inline bool asks_for_costly_key(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "\"iterations\":";
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::uint64_t value = 0;
    for (std::size_t i = at + kKey.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (value > kMaxIterations) return true;
    }
  }
  return false;
}

}  // namespace kvfuzz
