/*
 * Seals and opens one whole message with AES-256-GCM, working in place in the output buffer. Both
 * directions get their context from one helper, which checks the sizes, so a null context is the
 * single sign of a bad argument or a failed setup. The nonce is neither made nor stored here: the
 * caller must never use one twice with the same key, and must present the same one to open the
 * message.
 */
#include "vault/aes_gcm.h"

#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kv::vault {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A context keyed for one message, or null when the sizes are wrong or OpenSSL fails.
CipherContext keyed_context(bool encrypt, ByteView key, ByteView nonce, std::size_t message_size) {
  CipherContext ctx(nullptr, EVP_CIPHER_CTX_free);
  // EVP takes lengths as int, so this bound is what makes the later casts lossless.
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize || message_size > INT_MAX) return ctx;
  ctx.reset(EVP_CIPHER_CTX_new());
  if (!ctx) return ctx;
  // 12 bytes is GCM's default IV length, so no EVP_CTRL_GCM_SET_IVLEN is needed.
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  if (ok != 1) ctx.reset();
  return ctx;
}

}  // namespace

std::optional<Bytes> aes_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext) {
  CipherContext ctx = keyed_context(true, key, nonce, plaintext.size());
  if (!ctx) return std::nullopt;
  Bytes out(plaintext.begin(), plaintext.end());
  // Room for the tag: 5 bytes of plaintext give 21 bytes of output.
  out.resize(plaintext.size() + kGcmTagSize);
  int written = 0;
  int final_written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, out.data(), static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  // GCM adds no bytes here, but the tag can be read only after this step.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView data) {
  // Without this check the subtraction below would wrap around. Exactly 16 bytes is valid: an
  // empty message and its tag.
  if (data.size() < kGcmTagSize) return std::nullopt;
  const std::size_t ciphertext_size = data.size() - kGcmTagSize;
  CipherContext ctx = keyed_context(false, key, nonce, ciphertext_size);
  if (!ctx) return std::nullopt;
  Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(ciphertext_size));
  Bytes tag(data.begin() + static_cast<std::ptrdiff_t>(ciphertext_size), data.end());
  int written = 0;
  int final_written = 0;
  if (!out.empty() &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, out.data(), static_cast<int>(out.size())) != 1) {
    return std::nullopt;
  }
  // The expected tag must be set before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    // What was decrypted did not authenticate; it must not linger in memory either.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace kv::vault
