// The owner signing key as the user sees it: its status, its replacement (confirmed first, the old
// address kept in the retired-key log, the new key made current through a staging entry), and the
// desktop device identity that the pages register with the hosted backend.
//
// Locking: signing_key_status and replace_signing_key hold CREDENTIALS_LOCK and then the credentials
// mutex across all their credential-store work (the replacement also across its log write); the
// replacement's confirmation dialog is answered before either is taken. desktop_device takes them
// only inside proof_signing_key. All functions block and are meant for the blocking pool; they are
// safe to call from any thread. No secret ever reaches an error text or a result: only owner
// addresses leave these functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "platform/credential_store.h"
#include "platform/places.h"
#include "platform/dialogs.h"

namespace kv::vault {

using catalogue::kInstallIdFile;
using catalogue::kRetiredKeysFile;
// Where this program keeps the signing key, as the pages name it.
inline constexpr const char* kKeyStoreCredentialManager = "credentialManager";
// The platform the pages register; the hosted backend knows this program by it.
inline constexpr const char* kDevicePlatform = "windows";
// An install identifier shorter than this (after trimming) is replaced by a new one.
inline constexpr std::size_t kMinInstallIdBytes = 8;

inline constexpr const char* kReplaceKeyTitle = "Replace the signing key?";
inline constexpr const char* kReplaceKeyMessage =
    "KestrelVault will make a new signing key for this PC. Proofs you already sent stay verifiable: each one "
    "carries the public key that signed it. New proofs are signed with the new key.";
inline constexpr const char* kReplaceKeyConfirm = "Replace the key";
inline constexpr const char* kReplaceKeyKeep = "Keep this key";

// Result of signing_key_status.
struct SigningKeyStatus {
  std::string address;                      // owner address of the current key
  std::string store = kKeyStoreCredentialManager;
};

// Result of a confirmed replace_signing_key.
struct SigningKeyReplacement {
  std::optional<std::string> previous_address;  // none when there was no key before
  std::string address;                          // owner address of the new key
  std::string store = kKeyStoreCredentialManager;
};

// Result of desktop_device.
struct DesktopDevice {
  std::string install_id;
  std::string platform = kDevicePlatform;
  std::string app_version;
  std::string public_key;  // the owner address of the signing key, despite its name
};

// "The {label} in {place} is not valid. KestrelVault did not replace it."
std::string key_not_replaced_error(const std::string& label, const std::string& place);
// "The retired-key log could not be written ({error}), so the signing key was not replaced. ..."
std::string retired_log_error(const std::string& error);
// "The new {label} could not be saved. The current key is unchanged."
std::string staging_failed_error(const std::string& label);
// "The {label} may have changed: the new key could not be read back from {place}. ..."
std::string key_may_have_changed_error(const std::string& label, const std::string& place);
// "The {label} changed and the new key is in use, but the staging copy in {place} could not be removed. ..."
std::string staging_not_removed_error(const std::string& label, const std::string& place);

// The current signing key's address, or nullopt when there is none. Never creates a key.
tl::expected<std::optional<SigningKeyStatus>, std::string> signing_key_status(const platform::CredentialStore& store);

// Asks the user to confirm, then retires the current key and makes a new one current. Nullopt when
// the user keeps the key (nothing is locked or touched then). The log lives in the app data folder.
tl::expected<std::optional<SigningKeyReplacement>, std::string> replace_signing_key(
    const platform::CredentialStore& store, const platform::Dialogs& dialogs, platform::Places& places);

// The replacement after the user confirmed it, with the retired-key log at `retired_log`.
tl::expected<SigningKeyReplacement, std::string> replace_confirmed_signing_key(
    const platform::CredentialStore& store, const std::filesystem::path& retired_log);

// Appends {"address", "retiredAt"} to the JSON array in `retired_log` (a missing, unreadable or
// non-array file counts as empty) and writes it back atomically, pretty with two-space indents.
tl::expected<void, std::string> append_retired_key(const std::filesystem::path& retired_log,
                                                   const std::string& address, const std::string& retired_at);

// The installation identifier kept in `folder`/install-id.txt, written anew (a fresh UUID v4) when
// the file is missing, unreadable, not UTF-8 or shorter than 8 bytes after trimming.
tl::expected<std::string, std::string> read_or_create_install_id(const std::filesystem::path& folder);

// The installation identity, creating the install identifier and the signing key when missing.
tl::expected<DesktopDevice, std::string> desktop_device(const platform::CredentialStore& store,
                                                        const std::string& app_version, platform::Places& places);

}  // namespace kv::vault
