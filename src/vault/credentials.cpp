/*
 * Fetches 32-byte secrets from the credential store it is handed, makes them on first use and
 * turns store faults into sentences for the user. original_wrap_key and proof_signing_key take
 * their locks and then run get_or_create_secret, which returns the stored secret or draws a new
 * one, saves it and reads it back. The read, save, remove and create functions lock nothing
 * themselves, so code that calls them directly has to hold the credentials mutex for the whole
 * sequence.
 */
#include "vault/credentials.h"

#include <algorithm>
#include <array>

#include "kvxproof/crypto.h"

namespace kv::vault {

std::mutex CREDENTIALS_LOCK;

namespace {

// The secp256k1 group order n, big-endian. A secret must be a valid private key: 0 < secret < n.
constexpr std::array<std::uint8_t, kSecretSize> kSecp256k1Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Both arrays are big-endian and 32 bytes long, so comparing them byte by byte from the front is
// the same as comparing the numbers. A candidate equal to the order is refused because the
// comparison is strict; the same bytes ending in 0x40 instead of 0x41 pass.
bool is_valid_private_key(const SecretBytes& candidate) {
  bool all_zero = std::all_of(candidate.begin(), candidate.end(), [](std::uint8_t b) { return b == 0; });
  bool below_order = std::lexicographical_compare(candidate.begin(), candidate.end(), kSecp256k1Order.begin(),
                                                  kSecp256k1Order.end());
  return !all_zero && below_order;
}

// A rejected name means the entry could not even be addressed, so it gets the store's own
// sentence; other faults get the sentence of the operation that failed.
std::string fault_sentence(platform::CredentialFault fault, const char* failed_sentence) {
  return fault == platform::CredentialFault::rejected_name ? credential_store_error() : failed_sentence;
}

}  // namespace

std::string credentials_lock_error() { return kCredentialsLockError; }
std::string credential_store_error() { return kCredentialStoreError; }

std::string secret_not_valid_error(const std::string& label, const std::string& place) {
  return "The " + label + " in " + place + " is not valid.";
}

std::string secret_not_saved_error(const std::string& label, const std::string& place) {
  return "The " + label + " could not be saved to " + place + ".";
}

std::string secret_not_read_back_error(const std::string& label, const std::string& place) {
  return "The " + label + " could not be read back from " + place + ". KestrelVault did not delete what is stored.";
}

std::string credential_target_name(const std::string& service, const std::string& account) {
  return account + "." + service;
}

tl::expected<std::optional<SecretBytes>, std::string> read_credential(const platform::CredentialStore& store,
                                                                       const std::string& service,
                                                                       const std::string& account) {
  auto secret = store.read(credential_target_name(service, account));
  if (!secret) return tl::make_unexpected(fault_sentence(secret.error(), kCredentialReadError));
  // An empty optional travels on as success, which lets get_or_create_secret tell "no entry yet"
  // from "could not read" and create a secret in the first case alone.
  return std::move(*secret);
}

tl::expected<void, std::string> save_credential(const platform::CredentialStore& store, const std::string& service,
                                                const std::string& account, const SecretBytes& secret) {
  auto saved = store.write(credential_target_name(service, account), account, secret);
  if (!saved) return tl::make_unexpected(fault_sentence(saved.error(), kCredentialSaveError));
  return {};
}

tl::expected<void, std::string> remove_staged_signing_key(const platform::CredentialStore& store) {
  auto removed = store.remove(credential_target_name(kCredentialService, kStagedSigningKeyAccount));
  if (!removed) return tl::make_unexpected(fault_sentence(removed.error(), kCredentialRemoveError));
  return {};
}

std::optional<SecretBytes> generate_secret() {
  SecretBytes candidate(kSecretSize);
  // A bad draw is thrown away and drawn again rather than reduced modulo the order, which keeps
  // the result uniform. Repeats are very rare: a draw can only be too large when its first 15
  // bytes are all 0xFF.
  do {
    if (!kvxproof::fill_random(candidate)) return std::nullopt;
  } while (!is_valid_private_key(candidate));
  return candidate;
}

// Without the mutex two processes could both find no entry, and the later save would overwrite a
// secret the first one had already begun to use.
tl::expected<SecretBytes, std::string> get_or_create_secret(const platform::CredentialStore& store,
                                                            const std::string& account, const std::string& label,
                                                            const std::string& place) {
  auto stored = read_credential(store, kCredentialService, account);
  if (!stored) return tl::make_unexpected(stored.error());
  if (*stored) {
    // A stored entry of the wrong length is reported and left in place. Replacing it here would
    // destroy a secret that existing data may depend on.
    if ((*stored)->size() != kSecretSize) return tl::make_unexpected(secret_not_valid_error(label, place));
    return std::move(**stored);
  }

  // Without a secret there is nothing to save; saying so is the closest sentence the user has.
  auto fresh = generate_secret();
  if (!fresh) return tl::make_unexpected(secret_not_saved_error(label, place));
  if (!save_credential(store, kCredentialService, account, *fresh)) {
    return tl::make_unexpected(secret_not_saved_error(label, place));
  }

  // A store can accept a write and keep something else; only a secret that reads back is usable.
  auto read_back = read_credential(store, kCredentialService, account);
  if (!read_back) return tl::make_unexpected(read_back.error());
  if (!*read_back || **read_back != *fresh) return tl::make_unexpected(secret_not_read_back_error(label, place));
  return std::move(*fresh);
}

tl::expected<platform::NamedMutexGuard, std::string> lock_credentials_mutex() {
  auto path = platform::credentials_mutex_path();
  if (!path) return tl::make_unexpected(credentials_lock_error());
  auto guard = platform::lock_named_mutex(*path);
  if (!guard) return tl::make_unexpected(credentials_lock_error());
  // Ownership of the lock moves to the caller, who has to keep the guard in a named variable; a
  // discarded result would release the mutex at once.
  return std::move(*guard);
}

tl::expected<SecretBytes, std::string> original_wrap_key(const platform::CredentialStore& store) {
  auto mutex = lock_credentials_mutex();
  if (!mutex) return tl::make_unexpected(mutex.error());
  // The result is built before `mutex` goes out of scope, so the read, the save and the read-back
  // all happen under one hold of the lock.
  return get_or_create_secret(store, kOriginalWrapAccount, kOriginalWrapLabel, kCredentialPlace);
}

tl::expected<SecretBytes, std::string> proof_signing_key(const platform::CredentialStore& store) {
  // Declared before `mutex` and therefore released after it. Taking the two in the opposite order
  // elsewhere could deadlock two threads.
  std::scoped_lock process_lock(CREDENTIALS_LOCK);
  auto mutex = lock_credentials_mutex();
  if (!mutex) return tl::make_unexpected(mutex.error());
  return get_or_create_secret(store, kSigningKeyAccount, kSigningKeyLabel, kCredentialPlace);
}

}  // namespace kv::vault
