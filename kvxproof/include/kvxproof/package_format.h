// The byte layout of a proof package (.kvxproof), shared by its reader and its writer.
//
// A package is a preamble, a canonical-JSON header and chunks 0 to N-1. Chunk 0 holds the
// inner meta; chunks 1 to N-1 hold the media in order, each sealed with AES-256-GCM under a
// key derived from the unlock key. All integers are unsigned and big-endian. Constants only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kvxproof::format {

// Preamble is magic (8 bytes "KVXPROOF"), version (2 bytes), header length H (4 bytes).
inline constexpr std::string_view kMagic = "KVXPROOF";
inline constexpr std::uint16_t kVersion = 2;
inline constexpr std::size_t kPreambleSize = 14;
// Header is H bytes of canonical JSON, H at most 8 MiB.
inline constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024 * 1024;
// JSON read from a package nests at most this many arrays and objects.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Chunk head is plaintext length (4 bytes), nonce (12 bytes), tag (16 bytes); ciphertext follows.
inline constexpr std::size_t kChunkHeadSize = 32;
// Nonce is 4 zero bytes, then the chunk index (8 bytes).
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Chunk 0 (the inner meta) holds at most 64 KiB of canonical JSON.
inline constexpr std::uint32_t kMaxInnerMetaBytes = 64 * 1024;
// Media chunk i >= 1 holds media bytes from (i - 1) * P, P from 1 to 1 MiB; the last may be shorter.
inline constexpr std::uint64_t kMaxPlainChunkBytes = 1024 * 1024;
inline constexpr std::uint64_t kDefaultPlainChunkBytes = kMaxPlainChunkBytes;

// Associated data is magic (8), version (2), chunk index (4), chunk count N (4), kind (1),
// media offset (8), plaintext length (4), SHA-256 of the stored header bytes (32).
inline constexpr std::size_t kAssociatedDataSize = 63;
inline constexpr std::uint8_t kKindInnerMeta = 0;
inline constexpr std::uint8_t kKindMedia = 1;

// Header values the reader insists on, and the ones the writer names.
inline constexpr std::string_view kChunkingAad = "kvxproof-v2-aad";
inline constexpr std::string_view kChunkingNonce = "counter-v1";
inline constexpr std::string_view kCipherName = "aes-256-gcm";
inline constexpr std::string_view kKdfName = "pbkdf2-hmac-sha256";

// Package key is PBKDF2-HMAC-SHA256(unlock key bytes, salt, iterations) -> 32 bytes.
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::uint32_t kDefaultIterations = 210000;
// A received header asking for more rounds is refused before any derivation: the count is the
// sender's to choose, and 2^32 - 1 rounds would hold a reader for the better part of an hour.
inline constexpr std::uint32_t kMaxIterations = 10'000'000;

// The number of chunks of media of `media_len` bytes cut into pieces of `plain_chunk_bytes`
// (1 for empty media, else ceil(L / P) + 1); nothing when P is 0 or the count does not fit in 64 bits.
constexpr std::optional<std::uint64_t> chunk_count(std::uint64_t media_len, std::uint64_t plain_chunk_bytes) {
  if (plain_chunk_bytes == 0) return std::nullopt;
  if (media_len == 0) return 1;
  const std::uint64_t media_chunks = (media_len - 1) / plain_chunk_bytes + 1;
  if (media_chunks == UINT64_MAX) return std::nullopt;
  return media_chunks + 1;
}

}  // namespace kvxproof::format
