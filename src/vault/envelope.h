// The package envelope and the package key of a package folder.
//
// package.kvw holds the inner package encrypted under package.key:
//   magic "KVW1" (4 bytes), nonce (12 bytes), ciphertext (n bytes), GCM tag (16 bytes); no AAD.
// package.key holds the 32 raw key bytes and nothing else; it is created new, readable and writable
// by its owner only (mode 0600), flushed, and never replaced. The key is never shown, logged or put
// into an error text. Files of the folder are never reached through a link.
//
// No lock and no state: each function works on buffers and on the files of one folder, from any
// thread; callers keep two writers of one folder apart.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "platform/files.h"
#include "vault/aes_gcm.h"

namespace kv::vault {

inline constexpr std::string_view kEnvelopeMagic = "KVW1";
inline constexpr std::size_t kEnvelopeHeaderSize = 4 + kGcmNonceSize;  // magic, nonce

inline constexpr const char* kPackageNotSealed = "The package could not be sealed.";
inline constexpr const char* kPackageKeyMissing = "The package key is not in this Archive.";
inline constexpr const char* kEnvelopeNotOpened = "The package envelope could not be opened.";

// A fresh 32-byte package key from the secure random source, or the random source's sentence.
tl::expected<Bytes, std::string> new_package_key();

// "KVW1", a fresh nonce, then `inner` encrypted under `key` with its tag: inner.size() + 32 bytes.
// kPackageNotSealed when the key is not 32 bytes or encryption fails.
tl::expected<Bytes, std::string> seal_package_envelope(ByteView key, ByteView inner);

// The inner package inside `envelope` bytes; kEnvelopeNotOpened when they are too short, lack the
// magic, the key is not 32 bytes, or anything fails to authenticate.
tl::expected<Bytes, std::string> open_envelope_bytes(ByteView key, ByteView envelope);

// Writes `key` to a new package.key in the folder (0600, flushed); the system's text when the file
// cannot be written or already exists.
tl::expected<void, std::string> write_package_key(const platform::Beneath& package_folder, ByteView key);

// Replaces package.kvw of the folder whole with `envelope` (flushed before it replaces the old one).
tl::expected<void, std::string> write_package_envelope(const platform::Beneath& package_folder, ByteView envelope);

// Replaces package.kvw of an existing package folder whole, as write_package_envelope does, but never
// makes the folder: a folder that is gone (moved, deleted) fails with the system's text instead of
// being brought back holding an envelope and nothing else.
tl::expected<void, std::string> replace_package_envelope(const platform::Beneath& package_folder, ByteView envelope);

// The whole content of package.key in the folder (its length unchecked), or kPackageKeyMissing.
tl::expected<Bytes, std::string> read_package_key(const platform::Beneath& package_folder);

// The inner package of the folder's package.kvw opened with its package.key: kPackageKeyMissing,
// the system's text when package.kvw cannot be read, or kEnvelopeNotOpened.
tl::expected<Bytes, std::string> open_package_envelope(const platform::Beneath& package_folder);

}  // namespace kv::vault
