// AES-256-GCM for the chunks of one proof package: each chunk's nonce is its index and its
// associated data binds the chunk to its place (index, count, kind, media offset, length) and
// to the package header's digest.
//
// A ChunkCipher is move-only and used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kvxproof/crypto.h"
#include "kvxproof/package_format.h"

struct evp_cipher_ctx_st;

namespace kvxproof {

using ChunkNonce = std::array<std::uint8_t, format::kNonceSize>;
using ChunkTag = std::array<std::uint8_t, format::kTagSize>;
using ChunkAssociatedData = std::array<std::uint8_t, format::kAssociatedDataSize>;

// Four zero bytes, then `index` as 8 big-endian bytes.
ChunkNonce chunk_nonce(std::uint64_t index);
// The 63-byte associated data of a chunk; index and count are written as their low 32 bits.
ChunkAssociatedData chunk_associated_data(std::uint64_t index, std::uint64_t chunk_count, std::uint8_t kind,
                                          std::uint64_t offset, std::uint32_t length,
                                          const Sha256Digest& header_sha256);

class ChunkCipher {
 public:
  enum class Mode { Seal, Open };

  // A cipher under the 32-byte package `key` for a package of `chunk_count` chunks whose stored
  // header hashes to `header_sha256`; nothing when the key has the wrong size or OpenSSL fails.
  static std::optional<ChunkCipher> create(Mode mode, ByteView key, std::uint64_t chunk_count,
                                           const Sha256Digest& header_sha256);
  ~ChunkCipher();
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;
  ChunkCipher(ChunkCipher&& other) noexcept;
  ChunkCipher& operator=(ChunkCipher&& other) noexcept;

  std::uint64_t chunk_count() const { return chunk_count_; }

  // Encrypts `data` in place as chunk `index` and puts its tag in `tag`; false when OpenSSL fails
  // (a Seal cipher only; `data` at most 4 GiB - 1).
  bool seal(std::uint64_t index, std::uint8_t kind, std::uint64_t offset, std::span<std::uint8_t> data,
            ChunkTag& tag);
  // As above, writing the ciphertext to `out` (as long as `plaintext`) and leaving `plaintext` as it was.
  bool seal(std::uint64_t index, std::uint8_t kind, std::uint64_t offset, std::span<const std::uint8_t> plaintext,
            std::uint8_t* out, ChunkTag& tag);
  // Decrypts `data` in place as chunk `index`; false when it does not authenticate under `tag`,
  // in which case `data` holds nothing usable (an Open cipher only).
  bool open(std::uint64_t index, std::uint8_t kind, std::uint64_t offset, std::span<std::uint8_t> data,
            const ChunkTag& tag);

 private:
  ChunkCipher(evp_cipher_ctx_st* ctx, Mode mode, std::uint64_t chunk_count, const Sha256Digest& header_sha256);

  evp_cipher_ctx_st* ctx_;  // owned, keyed once; each chunk only sets its nonce; null after a move
  Mode mode_;
  std::uint64_t chunk_count_;
  Sha256Digest header_sha256_;
};

}  // namespace kvxproof
