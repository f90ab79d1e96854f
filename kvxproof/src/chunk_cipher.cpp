/*
 * Encrypts and decrypts package chunks with AES-256-GCM, one tag per chunk. create sets the
 * cipher, nonce length and key once on an OpenSSL context, and each seal or open call then
 * supplies only a nonce derived from the chunk index. The associated data binds each chunk to its
 * place, kind, length, chunk count and header hash, so open must be given the same values that
 * seal was. A cipher works in one direction only and keeps per-chunk state in its context, so
 * calls on one object must not overlap.
 */
#include "kvxproof/chunk_cipher.h"

#include <climits>
#include <cstring>
#include <utility>

#include <openssl/evp.h>

#include "big_endian.h"

namespace kvxproof {
namespace {

// EVP update calls take an int length.
bool fits_evp(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX) && size <= UINT32_MAX; }

}  // namespace

// The first four bytes stay zero and the index fills the next eight: index 258 ends in the bytes
// 01 02. GCM breaks down when a nonce repeats under one key, so an index must not be sealed twice
// with different data under the same key.
ChunkNonce chunk_nonce(std::uint64_t index) {
  ChunkNonce nonce{};
  put_big_endian<8>(nonce.data() + 4, index);
  return nonce;
}

ChunkAssociatedData chunk_associated_data(std::uint64_t index, std::uint64_t chunk_count, std::uint8_t kind,
                                          std::uint64_t offset, std::uint32_t length,
                                          const Sha256Digest& header_sha256) {
  // The offsets are a fixed layout: version at 8, index at 10, count at 14, kind at 18, offset at
  // 19, length at 27 and header hash from 31. Moving a field makes existing chunks fail to open.
  ChunkAssociatedData ad{};
  std::memcpy(ad.data(), format::kMagic.data(), format::kMagic.size());
  put_big_endian<2>(ad.data() + 8, format::kVersion);
  // Only the low 32 bits of the index go in here; the nonce carries all 64.
  put_big_endian<4>(ad.data() + 10, index & 0xffffffffu);
  put_big_endian<4>(ad.data() + 14, chunk_count & 0xffffffffu);
  ad[18] = kind;
  put_big_endian<8>(ad.data() + 19, offset);
  put_big_endian<4>(ad.data() + 27, length);
  std::memcpy(ad.data() + 31, header_sha256.data(), header_sha256.size());
  return ad;
}

std::optional<ChunkCipher> ChunkCipher::create(Mode mode, ByteView key, std::uint64_t chunk_count,
                                               const Sha256Digest& header_sha256) {
  if (key.size() != format::kKeySize) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  // The object owns the context from here on, so the failure return below frees it through the
  // destructor.
  ChunkCipher cipher(ctx, mode, chunk_count, header_sha256);
  const int encrypt = mode == Mode::Seal ? 1 : 0;
  // The order is fixed: the cipher must be chosen before its nonce length can be set, and the key
  // comes last.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(format::kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt) != 1) {
    return std::nullopt;
  }
  return cipher;
}

ChunkCipher::ChunkCipher(evp_cipher_ctx_st* ctx, Mode mode, std::uint64_t chunk_count,
                         const Sha256Digest& header_sha256)
    : ctx_(ctx), mode_(mode), chunk_count_(chunk_count), header_sha256_(header_sha256) {}

ChunkCipher::~ChunkCipher() { EVP_CIPHER_CTX_free(ctx_); }

ChunkCipher::ChunkCipher(ChunkCipher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      mode_(other.mode_),
      chunk_count_(other.chunk_count_),
      header_sha256_(other.header_sha256_) {}

ChunkCipher& ChunkCipher::operator=(ChunkCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    mode_ = other.mode_;
    chunk_count_ = other.chunk_count_;
    header_sha256_ = other.header_sha256_;
  }
  return *this;
}

bool ChunkCipher::seal(std::uint64_t index, std::uint8_t kind, std::uint64_t offset, std::span<std::uint8_t> data,
                       ChunkTag& tag) {
  // Input and output are the same buffer, which OpenSSL allows when they coincide exactly.
  return seal(index, kind, offset, std::span<const std::uint8_t>(data), data.data(), tag);
}

bool ChunkCipher::seal(std::uint64_t index, std::uint8_t kind, std::uint64_t offset,
                       std::span<const std::uint8_t> plaintext, std::uint8_t* out, ChunkTag& tag) {
  if (ctx_ == nullptr || mode_ != Mode::Seal || !fits_evp(plaintext.size())) return false;
  const ChunkNonce nonce = chunk_nonce(index);
  const ChunkAssociatedData ad = chunk_associated_data(index, chunk_count_, kind, offset,
                                                       static_cast<std::uint32_t>(plaintext.size()), header_sha256_);
  int length = 0;
  // Null cipher and key arguments keep those set in create and change only the nonce. An update
  // with a null output feeds associated data and encrypts nothing.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx_, nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  // An empty chunk skips the update but still gets a tag, which then covers only the associated
  // data.
  if (!plaintext.empty() &&
      (EVP_EncryptUpdate(ctx_, out, &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
       static_cast<std::size_t>(length) != plaintext.size())) {
    return false;
  }
  std::uint8_t no_output[16];
  // GCM has no padding, so the final call must yield zero bytes; the tag can be read only after
  // it.
  return EVP_EncryptFinal_ex(ctx_, no_output, &length) == 1 && length == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
}

// Decrypts in place before the tag is checked, so after a false return data may hold
// unauthenticated bytes that the caller must discard.
bool ChunkCipher::open(std::uint64_t index, std::uint8_t kind, std::uint64_t offset, std::span<std::uint8_t> data,
                       const ChunkTag& tag) {
  if (ctx_ == nullptr || mode_ != Mode::Open || !fits_evp(data.size())) return false;
  const ChunkNonce nonce = chunk_nonce(index);
  const ChunkAssociatedData ad = chunk_associated_data(index, chunk_count_, kind, offset,
                                                       static_cast<std::uint32_t>(data.size()), header_sha256_);
  int length = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx_, nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!data.empty() &&
      (EVP_DecryptUpdate(ctx_, data.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
       static_cast<std::size_t>(length) != data.size())) {
    return false;
  }
  // OpenSSL reads the tag through a non-const pointer but does not change it.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  std::uint8_t no_output[16];
  // The tag comparison happens in this call, which is why the expected tag has to be set before
  // it.
  return EVP_DecryptFinal_ex(ctx_, no_output, &length) == 1;
}

}  // namespace kvxproof
