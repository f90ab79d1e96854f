/*
 * Reports, replaces and publishes the address of the signing key in the credential store, and
 * keeps the install id file. Replacement goes from the user's answer, through a log entry for the
 * old address, to a staged copy of the new key, the current slot and removal of the staged copy,
 * so each failure leaves a known state with its own sentence. Status and replacement take the
 * process lock and then the credentials mutex, in that order. Key bytes are wiped when their scope
 * ends; callers receive addresses, not keys.
 */
#include "vault/signing_key.h"

#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalogue/atomic_write.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "kvxproof/bounded_json.h"
#include "kvxproof/sign.h"
#include "platform/os_error.h"
#include "platform/uuid.h"
#include "vault/credentials.h"
#include "platform/files.h"
#include "vault/wipe_on_exit.h"

namespace kv::vault {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The log is ours, but a file that nests deeper than any log could would only exhaust the stack
// when written back; such a file counts as unreadable.
constexpr std::size_t kMaxLogDepth = 256;

// The log's elements as they stand; anything that is not a readable JSON array gives none.
OrderedJson read_retired_log(const std::filesystem::path& retired_log) {
  auto text = catalogue::read_text_file(retired_log);
  // The nesting check comes before the parse, so a too deeply nested text never becomes a tree
  // that would have to be walked again.
  if (!text || kvxproof::json_nesting_exceeds(*text, kMaxLogDepth)) return OrderedJson::array();
  OrderedJson parsed = OrderedJson::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, broken JSON parses to a discarded value, which is not an array either, so
  // this one test covers both bad syntax and a wrong top-level type.
  if (!parsed.is_array()) return OrderedJson::array();
  return parsed;
}

// The address of a stored secret, or the sentence of a key that does not derive one.
tl::expected<std::string, std::string> address_of(const SecretBytes& secret) {
  auto address = kvxproof::owner_address_from_key(secret);
  if (!address) return tl::make_unexpected(std::string(kvxproof::kSigningKeyInvalid));
  return std::move(*address);
}

// Saves `secret` under `account` and proves the store kept exactly those bytes.
bool save_and_read_back(const platform::CredentialStore& store, const char* account, const SecretBytes& secret) {
  if (!save_credential(store, kCredentialService, account, secret)) return false;
  auto read_back = read_credential(store, kCredentialService, account);
  // A failed read and an entry that is absent after the save both count as not saved.
  if (!read_back || !*read_back) return false;
  SecretBytes& stored = **read_back;
  // The copy read back is a second instance of the secret, so it is wiped here; the caller wipes
  // its own.
  WipeOnExit wipe(stored);
  return stored == secret;
}

}  // namespace

// Used when the stored key has the wrong length. Replacement stops there, before the log or the
// store is touched.
std::string key_not_replaced_error(const std::string& label, const std::string& place) {
  return "The " + label + " in " + place + " is not valid. KestrelVault did not replace it.";
}

std::string retired_log_error(const std::string& error) {
  return "The retired-key log could not be written (" + error +
         "), so the signing key was not replaced. The current key is unchanged.";
}

// Covers a failure to generate the key as well as a failure to stage it; in both cases the current
// slot has not been written.
std::string staging_failed_error(const std::string& label) {
  return "The new " + label + " could not be saved. The current key is unchanged.";
}

// Used when the write to the current slot cannot be confirmed. Either key may be there, so the
// sentence points to the staging copy, which is left in place.
std::string key_may_have_changed_error(const std::string& label, const std::string& place) {
  return "The " + label + " may have changed: the new key could not be read back from " + place +
         ". A copy is kept in " + place + "; replace the key again before signing.";
}

// Goes back as an error although the replacement took effect, so a caller must not read every
// error as "nothing changed".
std::string staging_not_removed_error(const std::string& label, const std::string& place) {
  return "The " + label + " changed and the new key is in use, but the staging copy in " + place +
         " could not be removed. The old address is in the retired-key log.";
}

// Has three outcomes: an error, an empty optional when no key is stored, or the address of the
// stored key. It never creates a key.
tl::expected<std::optional<SigningKeyStatus>, std::string> signing_key_status(const platform::CredentialStore& store) {
  std::scoped_lock process_lock(CREDENTIALS_LOCK);
  auto mutex = lock_credentials_mutex();
  if (!mutex) return tl::make_unexpected(mutex.error());

  auto stored = read_credential(store, kCredentialService, kSigningKeyAccount);
  if (!stored) return tl::make_unexpected(stored.error());
  if (!*stored) return std::optional<SigningKeyStatus>();
  SecretBytes& secret = **stored;
  WipeOnExit wipe(secret);
  if (secret.size() != kSecretSize) return tl::make_unexpected(secret_not_valid_error(kSigningKeyLabel, kCredentialPlace));
  auto address = address_of(secret);
  if (!address) return tl::make_unexpected(address.error());
  return SigningKeyStatus{std::move(*address)};
}

// An empty optional means the user declined; at that point neither the log nor the store has been
// touched.
tl::expected<std::optional<SigningKeyReplacement>, std::string> replace_signing_key(
    const platform::CredentialStore& store, const platform::Dialogs& dialogs, platform::Places& places) {
  // The user answers before any lock is taken, so a waiting dialog blocks no other key operation.
  auto confirmed = dialogs.confirm(platform::MessageDialog{kReplaceKeyTitle, kReplaceKeyMessage, kReplaceKeyConfirm,
                                                           kReplaceKeyKeep, platform::MessageKind::warning});
  if (!confirmed) return tl::make_unexpected(confirmed.error());
  if (!*confirmed) return std::optional<SigningKeyReplacement>();

  auto folder = places.app_data();
  if (!folder) return tl::make_unexpected(folder.error());
  auto replaced = replace_confirmed_signing_key(store, *folder / kRetiredKeysFile);
  if (!replaced) return tl::make_unexpected(replaced.error());
  return std::optional<SigningKeyReplacement>(std::move(*replaced));
}

tl::expected<SigningKeyReplacement, std::string> replace_confirmed_signing_key(
    const platform::CredentialStore& store, const std::filesystem::path& retired_log) {
  // Both locks are held until the function returns, so the key that is logged is the one that gets
  // replaced, as far as other holders of these locks go.
  std::scoped_lock process_lock(CREDENTIALS_LOCK);
  auto mutex = lock_credentials_mutex();
  if (!mutex) return tl::make_unexpected(mutex.error());

  SigningKeyReplacement result;
  auto current = read_credential(store, kCredentialService, kSigningKeyAccount);
  if (!current) return tl::make_unexpected(current.error());
  // With no key stored there is nothing to retire: no log entry is written and previous_address
  // keeps its initial value.
  if (*current) {
    SecretBytes& previous = **current;
    WipeOnExit wipe(previous);
    if (previous.size() != kSecretSize) {
      return tl::make_unexpected(key_not_replaced_error(kSigningKeyLabel, kCredentialPlace));
    }
    auto previous_address = address_of(previous);
    if (!previous_address) return tl::make_unexpected(previous_address.error());
    // The old address is logged before anything changes: a key that may be replaced is always on record.
    auto logged = append_retired_key(retired_log, *previous_address, catalogue::now_timestamp());
    if (!logged) return tl::make_unexpected(retired_log_error(logged.error()));
    result.previous_address = std::move(*previous_address);
  }

  auto fresh = generate_secret();
  if (!fresh) return tl::make_unexpected(staging_failed_error(kSigningKeyLabel));
  SecretBytes& next = *fresh;
  WipeOnExit wipe_next(next);

  // The staging copy keeps the new key reachable if making it current goes wrong half-way.
  if (!save_and_read_back(store, kStagedSigningKeyAccount, next)) {
    (void)remove_staged_signing_key(store);
    return tl::make_unexpected(staging_failed_error(kSigningKeyLabel));
  }
  // The staging copy is not removed on this failure, because it may be the only confirmed copy of
  // the new key.
  if (!save_and_read_back(store, kSigningKeyAccount, next)) {
    return tl::make_unexpected(key_may_have_changed_error(kSigningKeyLabel, kCredentialPlace));
  }
  if (!remove_staged_signing_key(store)) {
    return tl::make_unexpected(staging_not_removed_error(kSigningKeyLabel, kCredentialPlace));
  }

  auto address = address_of(next);
  if (!address) return tl::make_unexpected(address.error());
  result.address = std::move(*address);
  return result;
}

// Rewrites the whole log with one entry added at the end: two entries become three, the last
// holding "address" and then "retiredAt". Entries are not compared, so a replacement that fails
// after logging and is tried again records the same address twice.
tl::expected<void, std::string> append_retired_key(const std::filesystem::path& retired_log,
                                                   const std::string& address, const std::string& retired_at) {
  OrderedJson log = read_retired_log(retired_log);
  OrderedJson entry = OrderedJson::object();
  entry["address"] = address;
  entry["retiredAt"] = retired_at;
  log.push_back(std::move(entry));
  std::string text;
  try {
    // The replace handler substitutes invalid UTF-8 instead of throwing, so a stray byte in an
    // older entry does not block a replacement.
    text = log.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const nlohmann::json::exception& error) {
    return tl::make_unexpected(std::string(error.what()));
  }
  return catalogue::write_file_atomic(retired_log, text);
}

// Returns the stored id when it is long enough after trimming; a file that is missing, unreadable
// or too short gets a new id written over it.
tl::expected<std::string, std::string> read_or_create_install_id(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kInstallIdFile;
  if (auto text = catalogue::read_text_file(path)) {
    std::string_view trimmed = catalogue::trim_white_space(*text);
    if (trimmed.size() >= kMinInstallIdBytes) return std::string(trimmed);
  }
  std::string fresh = platform::new_uuid_v4();
  auto written = platform::write_file_atomic(path, std::string_view(fresh));
  // A new id that could not be saved is not returned, since the next call would produce a
  // different one.
  if (!written) return tl::make_unexpected(written.error());
  return fresh;
}

// The install id is settled before the key is fetched, so its file may be created even when the
// key then fails.
tl::expected<DesktopDevice, std::string> desktop_device(const platform::CredentialStore& store,
                                                        const std::string& app_version, platform::Places& places) {
  auto folder = places.app_data();
  if (!folder) return tl::make_unexpected(folder.error());
  auto install_id = read_or_create_install_id(*folder);
  if (!install_id) return tl::make_unexpected(install_id.error());

  auto key = proof_signing_key(store);
  if (!key) return tl::make_unexpected(key.error());
  WipeOnExit wipe(*key);
  auto address = address_of(*key);
  if (!address) return tl::make_unexpected(address.error());

  DesktopDevice device;
  device.install_id = std::move(*install_id);
  device.app_version = app_version;
  device.public_key = std::move(*address);
  return device;
}

}  // namespace kv::vault
