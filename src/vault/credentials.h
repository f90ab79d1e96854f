// The program's long-lived secrets in the user's credential store: the original wrap key and the
// owner signing key (each exactly 32 bytes), the primitives that read, save and remove them, and the
// two locks that serialise their creation and replacement.
//
// Locking contract: every creation, replacement and status read of a secret happens under the
// credentials mutex (`lock_credentials_mutex`), which excludes other threads and other processes.
// Operations on the signing key take `CREDENTIALS_LOCK` first and the credentials mutex second. The
// primitives and `get_or_create_secret` take no lock themselves. Nothing is cached here: every use
// reads the store it is given again (a run that needs a secret per package hands in a
// platform::remembering_reads view). No function puts secret bytes into an error text.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/credential_store.h"
#include "platform/named_mutex.h"

namespace kv::vault {

using platform::SecretBytes;

inline constexpr const char* kCredentialService = "com.kestrel.vault";
inline constexpr const char* kOriginalWrapAccount = "archive-original-key-v1";
inline constexpr const char* kSigningKeyAccount = "proof-signing-key-v1";
inline constexpr const char* kStagedSigningKeyAccount = "proof-signing-key-v1-next";
inline constexpr const char* kOriginalWrapLabel = "original-wrap key";
inline constexpr const char* kSigningKeyLabel = "signing key";
inline constexpr const char* kCredentialPlace = "Credential Manager";
inline constexpr std::size_t kSecretSize = 32;

inline constexpr const char* kCredentialsLockError =
    "The signing key could not be locked. KestrelVault did not create or replace it.";
inline constexpr const char* kCredentialStoreError = "The credential store could not be opened.";
inline constexpr const char* kCredentialReadError = "The credential in Credential Manager could not be read.";
inline constexpr const char* kCredentialSaveError = "The credential could not be saved.";
inline constexpr const char* kCredentialRemoveError = "The credential could not be removed.";

// Process-wide lock taken before the credentials mutex by every signing-key operation.
extern std::mutex CREDENTIALS_LOCK;

// "The signing key could not be locked. ..." — the failure of every credentials-mutex section.
std::string credentials_lock_error();
// "The credential store could not be opened." — the store cannot address an entry of that name.
std::string credential_store_error();

// "The {label} in {place} is not valid."
std::string secret_not_valid_error(const std::string& label, const std::string& place);
// "The {label} could not be saved to {place}."
std::string secret_not_saved_error(const std::string& label, const std::string& place);
// "The {label} could not be read back from {place}. KestrelVault did not delete what is stored."
std::string secret_not_read_back_error(const std::string& label, const std::string& place);

// "{account}.{service}", the only lookup key of an entry.
std::string credential_target_name(const std::string& service, const std::string& account);

// The stored secret of any size, nullopt when there is no entry, or an error sentence.
tl::expected<std::optional<SecretBytes>, std::string> read_credential(const platform::CredentialStore& store,
                                                                       const std::string& service,
                                                                       const std::string& account);
// Creates or overwrites the entry of the account with `secret`.
tl::expected<void, std::string> save_credential(const platform::CredentialStore& store, const std::string& service,
                                                const std::string& account, const SecretBytes& secret);
// Deletes the staging entry of the signing key; no entry counts as success.
tl::expected<void, std::string> remove_staged_signing_key(const platform::CredentialStore& store);

// A fresh 32-byte secret: a uniformly drawn non-zero integer below the secp256k1 group order,
// big-endian. Nullopt only when the system's random source fails.
std::optional<SecretBytes> generate_secret();

// The account's 32-byte secret, created (and read back to prove it was stored) when there is none.
// The caller holds the credentials mutex.
tl::expected<SecretBytes, std::string> get_or_create_secret(const platform::CredentialStore& store,
                                                            const std::string& account, const std::string& label,
                                                            const std::string& place);

// Takes the credentials mutex for the caller's scope; fails with credentials_lock_error.
tl::expected<platform::NamedMutexGuard, std::string> lock_credentials_mutex();

// The original wrap key, created on first use; takes the credentials mutex.
tl::expected<SecretBytes, std::string> original_wrap_key(const platform::CredentialStore& store);
// The owner signing key, created on first use; takes CREDENTIALS_LOCK, then the credentials mutex.
tl::expected<SecretBytes, std::string> proof_signing_key(const platform::CredentialStore& store);

}  // namespace kv::vault
