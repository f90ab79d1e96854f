// How media is cut into segments for hashing on several threads: a run of whole media chunks of at
// most 1 MiB (and at most kMaxChunksPerSegment chunks), at fixed media offsets from the first media
// chunk on. The writer's first reading (measure_media) keeps a digest of every segment; its second
// reading and a reader holding a package against a measurement cut the media the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kvxproof/known_media.h"
#include "kvxproof/package_format.h"

namespace kvxproof {

inline constexpr std::size_t kSegmentBytes = 1024 * 1024;
inline constexpr std::size_t kMaxChunksPerSegment = 4096;
// Beyond this many segments (256 GiB at 1 MiB chunks) their digests would cost more memory than
// they save time; such a file is hashed whole instead.
inline constexpr std::size_t kMaxSegmentDigests = std::size_t{1} << 18;

struct SegmentPlan {
  std::uint64_t chunk_bytes = kSegmentBytes;
  std::uint64_t chunks_per_segment = 1;
  std::uint64_t segment_bytes() const { return chunk_bytes * chunks_per_segment; }
  // Segments of media of `media_len` bytes: the last may be short, empty media has none.
  std::uint64_t segment_count(std::uint64_t media_len) const {
    return media_len / segment_bytes() + (media_len % segment_bytes() != 0 ? 1 : 0);
  }
};

// The segments of a package with chunks of `chunk_bytes`; the plan of 1 MiB chunks for a size the
// writer refuses later anyway.
inline SegmentPlan segment_plan(std::uint64_t chunk_bytes) {
  if (chunk_bytes < 1 || chunk_bytes > format::kMaxPlainChunkBytes) return SegmentPlan{};
  return SegmentPlan{chunk_bytes, std::clamp<std::uint64_t>(kSegmentBytes / chunk_bytes, 1, kMaxChunksPerSegment)};
}

// The tie of a measurement's whole digest, length, chunk size and segment digests (none without
// segment digests): SHA-256 of "kvxproof-segments-v1", the chunk size and length (8 bytes each,
// big-endian), the 64 hex digits and every segment digest in order.
std::optional<Sha256Digest> segments_tie_of(const KnownMedia& measured);

// Whether `measured`'s segment digests stand for its whole digest: they were taken in one reading
// with it (the tie still matches) and cut for chunks of `chunk_bytes`.
bool segments_stand_for_digest(const KnownMedia& measured, std::uint64_t chunk_bytes);

}  // namespace kvxproof
