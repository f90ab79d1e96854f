// Fixtures for proof package tests: packages written by the real writer with a cheap key
// derivation, a second builder that seals any header and inner meta (for packages the writer
// would refuse to make), and the byte positions of a package's chunks for precise tampering.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kvxproof/chunk_cipher.h"
#include "kvxproof/crypto.h"
#include "kvxproof/package_format.h"
#include "kvxproof/reader.h"
#include "kvxproof/writer.h"
#include "support/temp_dir.h"

namespace kvtest {

inline constexpr const char* kTestUnlockKey = "test-unlock-key";
inline constexpr std::uint32_t kCheapIterations = 2;

// Deterministic media of `size` bytes whose every chunk differs from its neighbours.
inline std::string test_media(std::size_t size) {
  std::string media(size, '\0');
  for (std::size_t i = 0; i < size; ++i) media[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return media;
}

inline kvxproof::PackageOptions cheap_options(std::uint64_t plain_chunk_bytes) {
  auto options = kvxproof::new_package_options("video/mp4", "Title", "Description", "clip.mp4");
  options.plain_chunk_bytes = plain_chunk_bytes;
  options.unlock_key = kTestUnlockKey;
  options.iterations = kCheapIterations;
  return options;
}

// Writes `media` as an original and packs it with `options`; the package's bytes.
inline std::string write_package(const TempDir& dir, std::string_view media, const kvxproof::PackageOptions& options) {
  write_file(dir / "original.bin", std::string(media));
  auto written = kvxproof::write_proof_package(dir / "original.bin", dir / "fixture.kvxproof", options);
  EXPECT_TRUE(written.has_value()) << written.error();
  return read_file(dir / "fixture.kvxproof");
}

// Seals `header_text` (stored as given) and `inner_meta_text` around `media` the way the writer
// does, taking P, N, the salt and the iteration count from `layout_header`.
inline std::string seal_package(const std::string& header_text, const kvxproof::Json& layout_header,
                                std::string inner_meta_text, std::string media,
                                std::string_view unlock_key = kTestUnlockKey) {
  namespace format = kvxproof::format;
  const std::uint64_t p = layout_header["chunking"]["plain_chunk_bytes"].get<std::uint64_t>();
  const std::uint64_t n = layout_header["chunking"]["chunks"].get<std::uint64_t>();
  const auto salt = *kvxproof::base64_decode(layout_header["kdf"]["salt_b64"].get<std::string>());
  const auto iterations = layout_header["kdf"]["iterations"].get<std::uint32_t>();
  const auto key = *kvxproof::pbkdf2_hmac_sha256(unlock_key, kvxproof::ByteView(salt), iterations, format::kKeySize);
  auto cipher = kvxproof::ChunkCipher::create(kvxproof::ChunkCipher::Mode::Seal, kvxproof::ByteView(key), n,
                                              kvxproof::sha256(std::string_view(header_text)));
  std::string out(format::kMagic);
  out += '\0';
  out += '\2';
  for (int i = 3; i >= 0; --i) out += static_cast<char>(header_text.size() >> (8 * i));
  out += header_text;
  const kvxproof::ByteSink sink = [&out](kvxproof::ByteView bytes) -> tl::expected<void, std::string> {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  auto as_span = [](std::string& text) {
    return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  };
  EXPECT_TRUE(kvxproof::write_chunk(*cipher, 0, format::kKindInnerMeta, 0, as_span(inner_meta_text), sink));
  for (std::uint64_t i = 1; i < n; ++i) {
    std::string piece = media.substr((i - 1) * p, p);
    EXPECT_TRUE(kvxproof::write_chunk(*cipher, i, format::kKindMedia, (i - 1) * p, as_span(piece), sink));
  }
  return out;
}

// The header a writer would store for `media` with plain chunk size `p`, salt "AAAA...A==" and
// the cheap iteration count.
inline kvxproof::Json header_for(std::string_view media, std::uint64_t p) {
  return kvxproof::Json{
      {"chunking", {{"aad", "kvxproof-v2-aad"}, {"chunks", *kvxproof::format::chunk_count(media.size(), p)},
                    {"nonce", "counter-v1"}, {"plain_chunk_bytes", p}}},
      {"cipher", "aes-256-gcm"},
      {"kdf", {{"alg", "pbkdf2-hmac-sha256"}, {"iterations", kCheapIterations}, {"salt_b64", "AAAAAAAAAAAAAAAAAAAAAA=="}}},
      {"media", {{"len", media.size()}, {"mime", "video/mp4"}, {"sha256", kvxproof::sha256_hex(media)}}},
      {"v", 2u}};
}

// Where each chunk of a package starts and how long its ciphertext is.
struct ChunkPlace {
  std::size_t head = 0;  // offset of the 32-byte head
  std::size_t length = 0;
};

inline std::vector<ChunkPlace> chunk_places(const std::string& package) {
  auto be = [&package](std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(package[at + i]);
    return value;
  };
  std::vector<ChunkPlace> places;
  std::size_t at = 14 + be(10, 4);
  while (at + 32 <= package.size()) {
    const std::size_t length = be(at, 4);
    places.push_back({at, length});
    at += 32 + length;
  }
  return places;
}

// The stored header text of a package.
inline std::string stored_header(const std::string& package) {
  std::uint64_t length = 0;
  for (int i = 10; i < 14; ++i) length = (length << 8) | static_cast<unsigned char>(package[i]);
  return package.substr(14, length);
}

// `package` with its header text replaced by `header` (length field updated; chunks kept).
inline std::string with_header(const std::string& package, const std::string& header) {
  std::string out = package.substr(0, 10);
  for (int i = 3; i >= 0; --i) out += static_cast<char>(header.size() >> (8 * i));
  return out + header + package.substr(14 + stored_header(package).size());
}

}  // namespace kvtest
