// Keccak-256 as Ethereum uses it: the original Keccak padding (0x01), not the SHA-3 padding (0x06).
// Owner addresses and the signed digest of an owner signature are built on it.
// Pure function; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>

#include "kvxproof/crypto.h"

namespace kvxproof {

using Keccak256Digest = std::array<std::uint8_t, 32>;

// Keccak-256 of `data`, raw.
Keccak256Digest keccak256(ByteView data);

}  // namespace kvxproof
