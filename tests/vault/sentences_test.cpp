// Every sentence sealing, signing and verification show the user, word for word, with the values
// the program fills in: a changed sentence must fail here.
#include <gtest/gtest.h>

#include <string>

#include "vault/credentials.h"
#include "vault/envelope.h"
#include "vault/export.h"
#include "vault/inner_package.h"
#include "vault/original.h"
#include "vault/seal.h"
#include "vault/signing_key.h"
#include "vault/verify.h"

// Pairs each text the vault code produces with the literal the user should read, then compares the
// pairs in one loop. Fixed sentences come straight from constants, while sentences with a
// filled-in value come from calling their function with a sample argument. Constants that are only
// the start or end of a sentence are checked as fragments, without the text that callers put next
// to them.
TEST(VaultSentences, ReadWordForWord) {
  namespace vault = kv::vault;
  // Label and place are the program's own constants, not sample words, so the rows check the
  // sentences with the real names in them. With both passed in, secret_not_valid_error must read
  // "The signing key in Credential Manager is not valid."
  const std::string label = vault::kSigningKeyLabel;
  // Goes only to the functions that take a place; staging_failed_error gets the label alone, and
  // its sentence names no store.
  const std::string place = vault::kCredentialPlace;
  // Both halves are std::string, so the comparison is by content; two plain character pointers
  // would be compared by address. The strings also own the text returned by the functions until
  // the loop has run. Spaces at the ends count: a prefix such as "The proof package could not be
  // saved: " keeps its last space because the reason follows directly. Long literals are split
  // over source lines and joined without a separator, so the space between the parts must stand
  // inside the quotes. A new sentence needs its own row here, or this test does not cover it.
  const std::pair<std::string, std::string> sentences[] = {
      {vault::kOriginalNotInArchive, "The original is not in this Archive."},
      {vault::kOriginalKeyNotOpened, "The original key could not be opened."},
      {vault::kOriginalNoLongerMatches, "The original no longer matches its seal."},
      {vault::kOriginalNotSealed, "The original could not be sealed."},
      {vault::kOriginalNotSealedPrefix, "The original could not be sealed: "},
      {vault::kMovedOriginalFailedPrefix, "The moved original failed its integrity check: "},
      {vault::kMovedOriginalNoLongerMatches, "The moved original no longer matches its seal."},
      {vault::kPackageNotSealed, "The package could not be sealed."},
      {vault::kPackageKeyMissing, "The package key is not in this Archive."},
      {vault::kEnvelopeNotOpened, "The package envelope could not be opened."},
      {vault::kArchiveMovedWhileSealing, "The Archive moved while this file was being sealed. Seal the file again."},
      {vault::kProofCannotBeMade, "The original no longer matches its seal, so a proof package cannot be made."},
      {vault::kProofNotSavedPrefix, "The proof package could not be saved: "},
      {vault::kProofNotSavedMismatch, "The original no longer matches its seal, so no proof package was saved."},
      {vault::kProofNotReadPrefix, "The proof package could not be read: "},
      {vault::kIntegrityRowPrefix, "The package failed its integrity check ("},
      {vault::kIntegrityRowSuffix, "). It may have been changed."},
      {vault::kPlainPackageTooLarge, "This file is too large to be a KestrelVault package."},
      {vault::kReplaceKeyTitle, "Replace the signing key?"},
      {vault::kReplaceKeyMessage,
       "KestrelVault will make a new signing key for this PC. Proofs you already sent stay verifiable: each one "
       "carries the public key that signed it. New proofs are signed with the new key."},
      {vault::kReplaceKeyConfirm, "Replace the key"},
      {vault::kReplaceKeyKeep, "Keep this key"},
      {vault::kSendProofTitle, "Send proof"},
      {vault::kOpenProofTitle, "Open proof"},
      {vault::kExtractOriginalTitle, "Extract original"},
      {vault::credentials_lock_error(), "The signing key could not be locked. KestrelVault did not create or replace it."},
      {vault::credential_store_error(), "The credential store could not be opened."},
      {vault::secret_not_valid_error(label, place), "The signing key in Credential Manager is not valid."},
      {vault::secret_not_saved_error(label, place), "The signing key could not be saved to Credential Manager."},
      {vault::secret_not_read_back_error(label, place),
       "The signing key could not be read back from Credential Manager. KestrelVault did not delete what is stored."},
      {vault::key_not_replaced_error(label, place),
       "The signing key in Credential Manager is not valid. KestrelVault did not replace it."},
      {vault::retired_log_error("disk full"),
       "The retired-key log could not be written (disk full), so the signing key was not replaced. The current key "
       "is unchanged."},
      {vault::staging_failed_error(label), "The new signing key could not be saved. The current key is unchanged."},
      {vault::key_may_have_changed_error(label, place),
       "The signing key may have changed: the new key could not be read back from Credential Manager. A copy is "
       "kept in Credential Manager; replace the key again before signing."},
      {vault::staging_not_removed_error(label, place),
       "The signing key changed and the new key is in use, but the staging copy in Credential Manager could not be "
       "removed. The old address is in the retired-key log."},
      {vault::package_entry_missing_error("manifest.json"), "This package is missing manifest.json."},
      {vault::package_entry_invalid_error("receipt.json"), "This package has no valid receipt.json."},
  };
  // A mismatch does not end the loop, so one run reports every changed sentence. The failure
  // output prints both texts, which is enough to find the row.
  for (const auto& [constant, literal] : sentences) EXPECT_EQ(constant, literal);
}
