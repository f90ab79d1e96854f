// Small reads at arbitrary offsets of an InputFile, served from one 64 KiB window.
//
// The header walks (JPEG markers, WAV chunks, MP4 boxes) make many reads of a few bytes each; the
// window turns them into one system call per 64 KiB. One reader belongs to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/input_file.h"

namespace kv::media {

class CachedReader {
 public:
  explicit CachedReader(const InputFile& file) : file_(file), window_(kWindow) {}

  std::uint64_t size() const { return file_.size(); }

  // Reads up to `count` bytes at `offset`; gives how many were read (fewer at the end of the file),
  // or -1 on a read error.
  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t count) {
    if (count > kWindow) return file_.read_at(offset, buffer, count);
    if (!covers(offset, count)) {
      auto got = file_.read_at(offset, window_.data(), kWindow);
      if (got < 0) {
        loaded_ = false;
        return -1;
      }
      loaded_ = true;
      start_ = offset;
      filled_ = static_cast<std::size_t>(got);
    }
    std::size_t available = filled_ - static_cast<std::size_t>(offset - start_);
    std::size_t n = std::min(count, available);
    std::memcpy(buffer, window_.data() + (offset - start_), n);
    return static_cast<std::int64_t>(n);
  }

  // Reads exactly `count` bytes at `offset`; false on a short read or an error.
  bool read_exact(std::uint64_t offset, void* buffer, std::size_t count) {
    return read_at(offset, buffer, count) == static_cast<std::int64_t>(count);
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;

  // True when the window holds all of [offset, offset + count), or holds its start and ends where
  // the file ended (a window filled short stopped at the end of the file).
  bool covers(std::uint64_t offset, std::size_t count) const {
    if (!loaded_ || offset < start_ || offset - start_ > filled_) return false;
    std::size_t inside = filled_ - static_cast<std::size_t>(offset - start_);
    return inside >= count || filled_ < kWindow;
  }

  const InputFile& file_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
  bool loaded_ = false;
};

inline std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t read_be64(const std::uint8_t* p) { return std::uint64_t{read_be32(p)} << 32 | read_be32(p + 4); }
inline std::uint16_t read_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
inline std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

}  // namespace kv::media
