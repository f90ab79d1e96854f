// What a caller learnt about an original in one reading before its package is written: the
// writer takes it as its own first reading, and a reader can hold a written package against it.
// A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvxproof/crypto.h"

namespace kvxproof {

// The original's digest and length as the caller measured them. Measured with measure_media, it
// also holds the digests of the file's segments, with which the writer checks its own reading on
// several threads instead of hashing the whole file a second time.
struct KnownMedia {
  std::string sha256_hex;  // 64 lower-case hex digits, as sha256_hex gives them
  std::uint64_t length = 0;
  std::optional<std::vector<Sha256Digest>> segment_digests{};  // in media order; none: hash the file again
  std::uint64_t segment_chunk_bytes = 0;                        // the chunk size the segments were cut for
  // Set by measure_media: a digest over every member above, taken when they all came from the same
  // reading. Equal segment digests prove equal media, and so the whole digest, only under that
  // condition; a reader trusts the segments in place of the whole digest only while this still matches.
  std::optional<Sha256Digest> segments_tie{};
};

}  // namespace kvxproof
