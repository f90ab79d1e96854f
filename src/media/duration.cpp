/*
 * Works out playing time as a quotient of two header numbers, without decoding media data. WAV
 * chunks are visited in a flat loop until the data chunk, MP4 boxes by a recursive walk that ends
 * at the movie header. Both read through a CachedReader at explicit offsets, and a failed read
 * ends the search with no duration. Sizes in the file steer the position, so they are checked or
 * widened before they are added.
 */
#include "media/duration.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "media/cached_reader.h"

namespace kv::media {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// pad: RIFF chunks of odd size are followed by one pad byte.
std::uint64_t padded(std::uint32_t size) { return std::uint64_t{size} + (size & 1U); }

// Reads at most `body_size` bytes, so a short box cannot borrow its fields from the box behind it.
// The version byte selects the layout, and `got` must cover that layout's last field: 16 + 4 = 20
// bytes or 24 + 8 = 32. A time scale of 600 with a duration of 1800 gives 3.0 seconds.
std::optional<double> mvhd_duration(CachedReader& in, std::uint64_t body, std::uint64_t body_size) {
  std::uint8_t data[64];
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(body_size, sizeof data));
  const auto got = in.read_at(body, data, wanted);
  if (got <= 0) return std::nullopt;
  std::uint32_t time_scale = 0;
  std::uint64_t duration = 0;
  // Version 0: version/flags (4), created (4), modified (4), time scale (4), duration (4).
  // Version 1: version/flags (4), created (8), modified (8), time scale (4), duration (8).
  if (data[0] == 0 && got >= 20) {
    time_scale = read_be32(data + 12);
    duration = read_be32(data + 16);
  } else if (data[0] == 1 && got >= 32) {
    time_scale = read_be32(data + 20);
    duration = read_be64(data + 24);
  } else {
    return std::nullopt;
  }
  if (time_scale == 0) return std::nullopt;
  return static_cast<double>(duration) / static_cast<double>(time_scale);
}

// One walk over one file. `boxes_left` belongs to the whole walk, so nested levels draw on the
// same allowance.
struct Mp4Walk {
  CachedReader in;
  std::uint32_t boxes_left = kMp4MaxBoxes;

  std::optional<double> walk(std::uint64_t start, std::uint64_t end, int depth) {
    // Comparing with kMaxU64 - 8 first keeps `start + 8` from wrapping round to a small number.
    if (start > kMaxU64 - 8 || start + 8 > end) return std::nullopt;
    std::uint64_t position = start;
    while (true) {
      if (boxes_left == 0) return std::nullopt;
      --boxes_left;
      // Box header: size (4, big-endian), type (4); size 1 means a 64-bit size follows.
      std::uint8_t head[8];
      if (!in.read_exact(position, head, 8)) return std::nullopt;
      std::uint64_t size = read_be32(head);
      std::uint64_t header = 8;
      if (size == 1) {
        std::uint8_t large[8];
        if (position > kMaxU64 - 16 || !in.read_exact(position + 8, large, 8)) return std::nullopt;
        size = read_be64(large);
        header = 16;
      }
      // A box size includes its own header. Refusing smaller values, 0 among them, keeps `size -
      // header` from wrapping and makes the position advance on each round.
      if (size < header) return std::nullopt;
      if (std::memcmp(head + 4, "mvhd", 4) == 0) return mvhd_duration(in, position + header, size - header);
      if (size > kMaxU64 - position) return std::nullopt;
      if (std::memcmp(head + 4, "moov", 4) == 0) {
        if (depth >= kMp4MaxDepth) return std::nullopt;
        // The nested result is final: when this "moov" yields nothing, the boxes after it are not
        // tried.
        return walk(position + header, position + size, depth + 1);
      }
      position += size;
      if (position > kMaxU64 - 8 || position + 8 > end) return std::nullopt;
    }
  }
};

}  // namespace

std::optional<double> wav_duration(const InputFile& file) {
  CachedReader in(file);
  std::uint8_t riff[12];
  if (!in.read_exact(0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  // Stays 0 until a "fmt " chunk of at least 16 bytes is met, which is how a data chunk that comes
  // too early is recognised.
  std::uint32_t byte_rate = 0;
  std::uint64_t position = sizeof riff;
  while (true) {
    // Chunk header: identifier (4), size (4, little-endian).
    std::uint8_t head[8];
    if (!in.read_exact(position, head, 8)) return std::nullopt;
    const std::uint32_t size = read_le32(head + 4);
    position += 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // The whole chunk must be there; its byte rate sits at offset 8 of the chunk data.
      if (file.size() < position || file.size() - position < size) return std::nullopt;
      if (size > 15) {
        std::uint8_t rate[4];
        if (!in.read_exact(position + 8, rate, 4)) return std::nullopt;
        byte_rate = read_le32(rate);
      }
    } else if (std::memcmp(head, "data", 4) == 0) {
      // A data size of 352800 at 176400 bytes a second gives 2.0 seconds.
      if (byte_rate == 0 || size == 0) return std::nullopt;
      return static_cast<double>(size) / static_cast<double>(byte_rate);
    }
    // A chunk of 5 bytes moves the position by 6. The sum is made in 64 bits, as an odd size of
    // 0xFFFFFFFF would wrap to 0 in 32.
    position += padded(size);
  }
}

std::optional<double> mp4_duration(const InputFile& file, std::uint64_t start, std::uint64_t end) {
  Mp4Walk walk{CachedReader(file)};
  return walk.walk(start, end, 0);
}

}  // namespace kv::media
