#include "keccak.h"

#include <cryptopp/keccak.h>

namespace kvxproof {

Keccak256Digest keccak256(ByteView data) {
  // Crypto++'s Keccak_256 keeps the pre-standard padding; its SHA3_256 would give other digests.
  CryptoPP::Keccak_256 hash;
  hash.Update(data.data(), data.size());
  Keccak256Digest digest{};
  static_assert(CryptoPP::Keccak_256::DIGESTSIZE == digest.size());
  hash.Final(digest.data());
  return digest;
}

}  // namespace kvxproof
