/*
 * Binds a measurement's segment digests to its whole digest with one hash, and recomputes that
 * hash before the segments may stand in for the whole.
 */
#include "segments.h"

#include <string_view>

#include "big_endian.h"

namespace kvxproof {

std::optional<Sha256Digest> segments_tie_of(const KnownMedia& measured) {
  if (!measured.segment_digests) return std::nullopt;
  constexpr std::string_view kDomain = "kvxproof-segments-v1";
  std::uint8_t numbers[16];
  put_big_endian<8>(numbers, measured.segment_chunk_bytes);
  put_big_endian<8>(numbers + 8, measured.length);
  Sha256 tie;
  tie.update(kDomain);
  tie.update(numbers, sizeof numbers);
  tie.update(std::string_view(measured.sha256_hex));
  for (const Sha256Digest& segment : *measured.segment_digests) tie.update(ByteView(segment));
  return tie.finish();
}

bool segments_stand_for_digest(const KnownMedia& measured, std::uint64_t chunk_bytes) {
  // The requested chunk size needs its own comparison, since the tie covers only the size recorded
  // in the measurement.
  if (!measured.segment_digests || !measured.segments_tie || measured.segment_chunk_bytes != chunk_bytes) return false;
  return segments_tie_of(measured) == measured.segments_tie;
}

}  // namespace kvxproof
