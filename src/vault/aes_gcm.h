// AES-256-GCM for one small message held in memory: a 32-byte key, a 12-byte nonce, no associated
// data, and the 16-byte tag written after the ciphertext. Shared by the package envelope and the
// original key file.
//
// Pure functions over OpenSSL's EVP interface; safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>

#include "kvxproof/crypto.h"

namespace kv::vault {

using kvxproof::Bytes;
using kvxproof::ByteView;

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// The ciphertext of `plaintext` followed by its tag; nothing when the key or nonce has the wrong
// size or OpenSSL fails.
std::optional<Bytes> aes_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext);

// The plaintext of `data` (ciphertext then tag); nothing when the key or nonce has the wrong size,
// `data` is shorter than a tag, or it does not authenticate. Never returns unauthenticated bytes.
std::optional<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView data);

}  // namespace kv::vault
