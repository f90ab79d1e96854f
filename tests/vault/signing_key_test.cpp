/*
 * Runs the signing-key code against an in-memory credential store, scripted dialogs and temporary
 * folders, so each read, write and remove can be counted or made to fail. The entry under
 * kSigningTarget is the current key; kStagedTarget holds a copy of the new key while a replacement
 * is under way. A replacement goes in a fixed order: read the current key, log its address, write
 * and read back the staging copy, write and read back the current entry, remove the staging copy.
 * The fault table relies on that order by breaking one call at a time. Table tests build a fresh
 * store for each row so that entries and counters do not carry over.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <tuple>

#include "kvxproof/sign.h"
#include "platform/places.h"
#include "support/app_folders.h"
#include "support/temp_dir.h"
#include "vault/credentials.h"
#include "vault/signing_key.h"

namespace {

namespace fs = std::filesystem;
namespace vault = kv::vault;
using kv::platform::CredentialFault;
using kv::platform::CredentialStore;
using kv::platform::InMemoryCredentialStore;
using kv::platform::ScriptedDialogs;
using kv::platform::SecretBytes;

// Entries are found by these exact strings. If they drift from what the code under test uses,
// install_key plants a key that the status call cannot find.
constexpr const char* kSigningTarget = "proof-signing-key-v1.com.kestrel.vault";
constexpr const char* kStagedTarget = "proof-signing-key-v1-next.com.kestrel.vault";
const std::regex kAddressForm("0x[0-9a-f]{40}");
// Lower-case version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuidForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Dereferences the result unchecked, so it may only be given bytes that form a usable key, as the
// repeated non-zero fills used here do.
std::string address_of(const SecretBytes& key) { return *kvxproof::owner_address_from_key(key); }

// One credential-store call to break: the n-th call (counting from 1) of one kind on one entry.
struct Fault {
  enum class Op { read, write, remove };
  // Only writes look at the effect. A read or remove that is hit returns a failure whatever is set
  // here.
  enum class Effect { fail, store_other_bytes };
  Op op;
  std::string target;
  // Counts only calls of the same kind on the same entry. With {read, kSigningTarget, 2} the first
  // read of the current key passes and the second, the read-back, fails.
  int occurrence;
  Effect effect = Effect::fail;
};

// A store over `memory` that misbehaves exactly once, as `fault` says.
CredentialStore store_with_fault(InMemoryCredentialStore& memory, const Fault& fault) {
  // Shared because the counting lambda is copied into three callbacks, and again with each copy of
  // the store. All the copies have to advance one count.
  auto counts = std::make_shared<std::map<std::pair<Fault::Op, std::string>, int>>();
  auto hits = [counts, fault](Fault::Op op, const std::string& target) {
    // The increment comes last, so calls that do not match are not counted. A new map entry starts
    // at 0, which makes the first match 1. Later matches go past the chosen number, so the fault
    // strikes once.
    return op == fault.op && target == fault.target && ++(*counts)[{op, target}] == fault.occurrence;
  };
  CredentialStore inner = memory.store();
  CredentialStore store;
  store.read = [inner, hits](const std::string& target) -> tl::expected<std::optional<SecretBytes>, CredentialFault> {
    if (hits(Fault::Op::read, target)) return tl::make_unexpected(CredentialFault::failed);
    return inner.read(target);
  };
  store.write = [inner, hits, fault](const std::string& target, const std::string& user,
                                     const SecretBytes& secret) -> tl::expected<void, CredentialFault> {
    // A write that is not hit goes through unchanged. One that is hit with `fail` returns before
    // reaching memory, so the entry keeps what it held before.
    if (!hits(Fault::Op::write, target)) return inner.write(target, user, secret);
    if (fault.effect == Fault::Effect::fail) return tl::make_unexpected(CredentialFault::failed);
    // These 32 bytes still form a key with an address, so a check for a usable key passes. Only
    // comparing the entry with what was written shows the difference.
    return inner.write(target, user, SecretBytes(32, 0x5a));  // claims success, keeps other bytes
  };
  store.remove = [inner, hits](const std::string& target) -> tl::expected<void, CredentialFault> {
    if (hits(Fault::Op::remove, target)) return tl::make_unexpected(CredentialFault::failed);
    return inner.remove(target);
  };
  return store;
}

// GoogleTest builds a new fixture object for each test, so folders, store and scripted answers
// start empty every time.
class SigningKey : public ::testing::Test {
 protected:
  // The command's app data folder, set through the places rather than the environment (whose
  // APPDATA folder holds nothing the code under test may use).
  fs::path app_folder() const { return folders_.appdata / "override" / "com.kestrel.vault"; }
  // Where replace_signing_key is expected to log when it is given only places_. Its counterpart
  // replace_confirmed_signing_key takes the log path as an argument.
  fs::path retired_log() const { return app_folder() / "retired-signing-keys.json"; }

  // Queues one answer for one dialog. A dialog that finds the queue empty fails with the
  // closed-channel error, so a test must queue as many answers as it expects questions.
  void answer_confirm(bool replace) { script_.confirm_answers.push_back(replace); }

  // Puts a current key in place and gives its address.
  std::string install_key(std::uint8_t fill) {
    // Sets the entry directly instead of through store(), so memory_.writes stays 0 and counts
    // only what the code under test writes.
    memory_.entries[kSigningTarget] = {"proof-signing-key-v1", SecretBytes(32, fill)};
    return address_of(SecretBytes(32, fill));
  }

  kvtest::AppFolders folders_;
  // Members are initialised in order of declaration, and app_folder() reads folders_, so folders_
  // has to stay declared above this one.
  kv::platform::Places places_{kv::platform::PlaceOverrides{app_folder(), std::nullopt, std::nullopt}};
  InMemoryCredentialStore memory_;
  ScriptedDialogs script_;
};

TEST_F(SigningKey, StatusReportsTheKeyWithoutEverCreatingOne) {
  auto none = vault::signing_key_status(memory_.store());
  ASSERT_TRUE(none) << none.error();
  // Two layers: the outer result says that the call worked, the empty optional inside says that
  // there is no key. Having no key is not an error.
  EXPECT_FALSE(*none);
  EXPECT_EQ(memory_.writes, 0);
  EXPECT_TRUE(memory_.entries.empty());

  const std::string address = install_key(0x11);
  auto status = vault::signing_key_status(memory_.store());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->address, address);
  EXPECT_EQ((*status)->store, "credentialManager");
}

// Each cause has its own sentence: a wrong length, 32 bytes that are no valid key, a failed read,
// and a name the store rejects.
TEST_F(SigningKey, StatusFailuresGiveTheirSentencesAndLeaveTheEntry) {
  struct Case {
    const char* name;
    std::function<void(InMemoryCredentialStore&)> arrange;
    std::string sentence;
  };
  const Case cases[] = {
      {"31-byte entry",
       [](InMemoryCredentialStore& m) { m.entries[kSigningTarget] = {"x", SecretBytes(31, 1)}; },
       "The signing key in Credential Manager is not valid."},
      {"zero key", [](InMemoryCredentialStore& m) { m.entries[kSigningTarget] = {"x", SecretBytes(32, 0)}; },
       "The signing key is not valid."},
      {"locked store", [](InMemoryCredentialStore& m) { m.read_fault = CredentialFault::failed; },
       "The credential in Credential Manager could not be read."},
      {"unaddressable name", [](InMemoryCredentialStore& m) { m.read_fault = CredentialFault::rejected_name; },
       "The credential store could not be opened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryCredentialStore memory;
    c.arrange(memory);
    auto before = memory.entries;
    auto status = vault::signing_key_status(memory.store());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.sentence);
    EXPECT_EQ(memory.writes, 0);
    EXPECT_EQ(memory.removes, 0);
    // With no writes and no removes counted, comparing the number of entries is enough to show
    // that the store was left alone.
    EXPECT_EQ(memory.entries.size(), before.size());
  }
}

TEST_F(SigningKey, KeepingTheKeyOrLosingTheDialogTouchesNothing) {
  install_key(0x11);
  answer_confirm(false);
  auto kept = vault::replace_signing_key(memory_.store(), script_.dialogs(), places_);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(*kept);

  ASSERT_EQ(script_.confirmed.size(), 1u);
  const auto& dialog = script_.confirmed[0];
  EXPECT_EQ(dialog.title, "Replace the signing key?");
  EXPECT_EQ(dialog.message,
            "KestrelVault will make a new signing key for this PC. Proofs you already sent stay verifiable: each one "
            "carries the public key that signed it. New proofs are signed with the new key.");
  EXPECT_EQ(dialog.ok_label, "Replace the key");
  EXPECT_EQ(dialog.cancel_label, "Keep this key");

  // No answer at all: the dialog's own error, and still nothing read.
  auto lost = vault::replace_signing_key(memory_.store(), script_.dialogs(), places_);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "receiving on a closed channel");

  // No reads after both calls shows that the question is asked before the store is touched.
  EXPECT_EQ(memory_.reads, 0);
  EXPECT_EQ(memory_.writes, 0);
  EXPECT_FALSE(fs::exists(retired_log()));
}

TEST_F(SigningKey, AFirstReplacementWithoutAKeyLogsNothing) {
  answer_confirm(true);
  auto replaced = vault::replace_signing_key(memory_.store(), script_.dialogs(), places_);
  // The conditional avoids calling error() on a result that succeeded but holds an empty optional,
  // which is what a kept key gives.
  ASSERT_TRUE(replaced && *replaced) << (replaced ? "" : replaced.error());
  EXPECT_FALSE((*replaced)->previous_address);
  EXPECT_TRUE(std::regex_match((*replaced)->address, kAddressForm));
  EXPECT_EQ((*replaced)->store, "credentialManager");

  ASSERT_TRUE(memory_.entries.count(kSigningTarget));
  // The reported address must follow from the bytes actually stored, not merely look like an
  // address.
  EXPECT_EQ(address_of(memory_.entries.at(kSigningTarget).secret), (*replaced)->address);
  EXPECT_EQ(memory_.entries.at(kSigningTarget).user_name, "proof-signing-key-v1");
  EXPECT_FALSE(memory_.entries.count(kStagedTarget)) << "the staging copy must be gone";
  // There was no old address to retire, so not even an empty log file is made.
  EXPECT_FALSE(fs::exists(retired_log()));
}

TEST_F(SigningKey, ReplacementRetiresTheOldAddressAndMakesANewKeyCurrent) {
  const std::string first = install_key(0x11);
  answer_confirm(true);
  answer_confirm(true);
  auto once = vault::replace_signing_key(memory_.store(), script_.dialogs(), places_);
  ASSERT_TRUE(once && *once) << (once ? "" : once.error());
  auto twice = vault::replace_signing_key(memory_.store(), script_.dialogs(), places_);
  ASSERT_TRUE(twice && *twice) << (twice ? "" : twice.error());

  EXPECT_EQ((*once)->previous_address, first);
  // The second replacement retires the key made by the first, so the addresses form a chain:
  // first, once, twice.
  EXPECT_EQ((*twice)->previous_address, (*once)->address);
  EXPECT_NE((*once)->address, first);
  EXPECT_NE((*twice)->address, (*once)->address);
  EXPECT_EQ(address_of(*vault::proof_signing_key(memory_.store())), (*twice)->address);

  // The quotes inside the raw string belong to the pattern. It matches a quoted UTC time with
  // exactly three decimals, such as "2024-05-01T09:03:07.045Z".
  const std::string stamp = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")";
  // Fixes the whole text of the log: two-space indent, address before retiredAt, older entries
  // first, and no line break after the closing bracket.
  const std::regex layout("\\[\n  \\{\n    \"address\": \"" + first + "\",\n    \"retiredAt\": " + stamp +
                          "\n  \\},\n  \\{\n    \"address\": \"" + (*once)->address + "\",\n    \"retiredAt\": " +
                          stamp + "\n  \\}\n\\]");
  EXPECT_TRUE(std::regex_match(kvtest::read_file(retired_log()), layout)) << kvtest::read_file(retired_log());
  EXPECT_EQ(fs::status(retired_log()).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_F(SigningKey, TheLogKeepsItsElementsAndStartsOverWhenItIsNoArray) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string kept;                   // the elements that must come before the new one, as written
  };
  // The brackets balance, so this is well-formed JSON that can be refused only for its depth.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Where the old content is no readable array, the log starts again with just the new element. In
  // the last row every element survives in its place, and "zeta" stays ahead of "alpha", so object
  // keys must not be sorted on rewriting.
  const Case cases[] = {
      {"missing", std::nullopt, ""},
      {"empty array", "[]", ""},
      {"an object", R"({"address":"0x1"})", ""},
      {"broken JSON", "[{\"address\":", ""},
      {"not UTF-8", "[\"\xff\"]", ""},
      {"nested too deep", deep, ""},
      {"elements of any form", R"([7,{"zeta":1,"alpha":[true,null]},"x"])",
       "  7,\n  {\n    \"zeta\": 1,\n    \"alpha\": [\n      true,\n      null\n    ]\n  },\n  \"x\",\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir folder;
    const fs::path log = folder / "retired-signing-keys.json";
    if (c.before) kvtest::write_file(log, *c.before);
    auto appended = vault::append_retired_key(log, "0xabc", "2024-05-01T09:03:07.045Z");
    ASSERT_TRUE(appended) << appended.error();
    // `kept` brings its own indent, commas and line breaks. When it is empty the file is an array
    // holding only the new element.
    EXPECT_EQ(kvtest::read_file(log), "[\n" + c.kept +
                                          "  {\n    \"address\": \"0xabc\",\n    \"retiredAt\": "
                                          "\"2024-05-01T09:03:07.045Z\"\n  }\n]");
  }
}

// Each step of the replacement failing in turn: the sentence, and a signing key that still works.
TEST_F(SigningKey, EveryFailingStepLeavesAUsableKeyAndSaysWhatHappened) {
  using Op = Fault::Op;
  using Effect = Fault::Effect;
  const std::string unchanged = "The new signing key could not be saved. The current key is unchanged.";
  const std::string may_have_changed =
      "The signing key may have changed: the new key could not be read back from Credential Manager. A copy is kept "
      "in Credential Manager; replace the key again before signing.";
  const std::string staging_left =
      "The signing key changed and the new key is in use, but the staging copy in Credential Manager could not be "
      "removed. The old address is in the retired-key log.";

  // Which key the current entry holds after the fault. `other` is the 0x5a filling that
  // store_with_fault writes in place of the new key.
  enum class Current { old_key, new_key, other };
  struct Case {
    const char* name;
    Fault fault;
    std::string sentence;
    Current current;
    bool staged_left;  // the staging entry holds the new key afterwards
    // How often the old address stands in the log afterwards.
    int log_entries;
  };
  // Rows follow the order of the calls. Logging comes after the first read and before staging, so
  // only the first row expects no log entry. Until the staging copy has been read back the current
  // key is untouched, and from the write of the current entry onwards the staging copy stays
  // behind. The read-back is occurrence 2 because occurrence 1 loaded the old key.
  const Case cases[] = {
      {"reading the current key", {Op::read, kSigningTarget, 1}, "The credential in Credential Manager could not be read.",
       Current::old_key, false, 0},
      {"saving the staging copy", {Op::write, kStagedTarget, 1}, unchanged, Current::old_key, false, 1},
      {"staging copy kept other bytes", {Op::write, kStagedTarget, 1, Effect::store_other_bytes}, unchanged,
       Current::old_key, false, 1},
      {"reading the staging copy back", {Op::read, kStagedTarget, 1}, unchanged, Current::old_key, false, 1},
      {"saving the new current key", {Op::write, kSigningTarget, 1}, may_have_changed, Current::old_key, true, 1},
      {"current key kept other bytes", {Op::write, kSigningTarget, 1, Effect::store_other_bytes}, may_have_changed,
       Current::other, true, 1},
      {"reading the new current key back", {Op::read, kSigningTarget, 2}, may_have_changed, Current::new_key, true, 1},
      {"removing the staging copy", {Op::remove, kStagedTarget, 1}, staging_left, Current::new_key, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir folder;
    const fs::path log = folder / "retired-signing-keys.json";
    InMemoryCredentialStore memory;
    const SecretBytes old_key(32, 0x11);
    memory.entries[kSigningTarget] = {"proof-signing-key-v1", old_key};
    CredentialStore store = store_with_fault(memory, c.fault);

    auto replaced = vault::replace_confirmed_signing_key(store, log);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), c.sentence);

    // Reads through the plain store, so the check sees what memory really holds and adds nothing
    // to the fault's count.
    auto usable = vault::proof_signing_key(memory.store());
    ASSERT_TRUE(usable) << usable.error();
    ASSERT_TRUE(kvxproof::owner_address_from_key(*usable)) << "the current key must still sign";
    const bool staged = memory.entries.count(kStagedTarget) > 0;
    switch (c.current) {
      case Current::old_key: EXPECT_EQ(*usable, old_key); break;
      case Current::new_key:
        EXPECT_NE(*usable, old_key);
        // The staging copy left behind must be the very key now in use, since the may_have_changed
        // sentence tells the user that a copy is kept.
        if (staged) {
          EXPECT_EQ(*usable, memory.entries.at(kStagedTarget).secret);
        }
        break;
      case Current::other: EXPECT_NE(*usable, old_key); break;
    }
    EXPECT_EQ(staged, c.staged_left);
    if (c.staged_left) {
      // A leftover copy of the old key would not help the user recover the new one.
      EXPECT_NE(memory.entries.at(kStagedTarget).secret, old_key);
    }

    const std::string text = kvtest::read_file(log);
    std::size_t entries = 0;
    // Counts appearances of the old address in the text. Searching again from at + 1 moves past
    // each hit, and an empty text gives 0.
    for (std::size_t at = text.find(address_of(old_key)); at != std::string::npos;
         at = text.find(address_of(old_key), at + 1))
      ++entries;
    EXPECT_EQ(entries, static_cast<std::size_t>(c.log_entries));
  }
}

TEST_F(SigningKey, AFailedRemovalOfABadStagingCopyIsNotTheUsersNews) {
  // Staging kept other bytes and removing it fails too: the user hears the staging sentence and the
  // current key is untouched.
  InMemoryCredentialStore memory;
  memory.entries[kSigningTarget] = {"proof-signing-key-v1", SecretBytes(32, 0x11)};
  // Whatever is written is stored as 0x22 bytes, so the staging copy cannot match on read-back.
  // The current entry still holding 0x11 at the end shows that it was not written at all.
  memory.corrupt_writes_with = SecretBytes(32, 0x22);
  memory.remove_fault = CredentialFault::failed;
  kvtest::TempDir folder;
  auto replaced = vault::replace_confirmed_signing_key(memory.store(), folder / "log.json");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "The new signing key could not be saved. The current key is unchanged.");
  EXPECT_EQ(memory.entries.at(kSigningTarget).secret, SecretBytes(32, 0x11));
}

TEST_F(SigningKey, ACurrentKeyThatIsNotAKeyIsNeverReplaced) {
  // One byte short of a key and one byte too long.
  for (std::size_t size : {31u, 33u}) {
    SCOPED_TRACE(size);
    InMemoryCredentialStore memory;
    memory.entries[kSigningTarget] = {"x", SecretBytes(size, 7)};
    auto replaced = vault::replace_confirmed_signing_key(memory.store(), retired_log());
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(),
              "The signing key in Credential Manager is not valid. KestrelVault did not replace it.");
    EXPECT_EQ(memory.writes, 0);
    EXPECT_EQ(memory.entries.at(kSigningTarget).secret, SecretBytes(size, 7));
  }
  // Has the right length but is no valid key, so the sentence differs from the one for a wrong
  // length.
  InMemoryCredentialStore zero;
  zero.entries[kSigningTarget] = {"x", SecretBytes(32, 0)};
  auto replaced = vault::replace_confirmed_signing_key(zero.store(), retired_log());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "The signing key is not valid.");
  EXPECT_EQ(zero.writes, 0);
  // All three refusals above were given the same log path, so this covers each of them: an entry
  // that is no key has no address to retire.
  EXPECT_FALSE(fs::exists(retired_log()));
}

TEST_F(SigningKey, AnUnwritableLogStopsTheReplacementBeforeTheStore) {
  const std::string address = install_key(0x11);
  // The child keeps the folder from being empty, so a plain remove could not clear it out of the
  // way either.
  fs::create_directories(retired_log() / "occupied");  // a folder where the log should be
  answer_confirm(true);
  auto replaced = vault::replace_signing_key(memory_.store(), script_.dialogs(), places_);
  ASSERT_FALSE(replaced);
  // The system's own text and number are left open, because they depend on which file operation
  // fails first.
  EXPECT_TRUE(std::regex_match(replaced.error(),
                               std::regex(R"(The retired-key log could not be written \(.+ \(os error \d+\)\), so )"
                                          R"(the signing key was not replaced\. The current key is unchanged\.)")))
      << replaced.error();
  // Logging comes before the first write. If the old address cannot be recorded, the store must
  // stay as it was.
  EXPECT_EQ(memory_.writes, 0);
  EXPECT_EQ(address_of(memory_.entries.at(kSigningTarget).secret), address);
}

TEST_F(SigningKey, WithoutTheCredentialsLockNothingIsRead) {
  fs::create_directories(folders_.runtime / "com.kestrel.vault.credentials.lock");  // a folder, not a lock file
  install_key(0x11);
  // Has an answer ready, so the replacement cannot stop at the dialog instead of at the lock.
  answer_confirm(true);
  const std::string sentence = "The signing key could not be locked. KestrelVault did not create or replace it.";
  auto status = vault::signing_key_status(memory_.store());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), sentence);
  auto replaced = vault::replace_signing_key(memory_.store(), script_.dialogs(), places_);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), sentence);
  auto device = vault::desktop_device(memory_.store(), "0.1.7", places_);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), sentence);
  // Status, replacement and device all need the lock before their first read, and all three give
  // the same sentence without it.
  EXPECT_EQ(memory_.reads, 0);
}

TEST_F(SigningKey, TheInstallIdIsKeptWhileItHasEightBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> kept;  // nullopt: a new identifier is written
  };
  // White space is trimmed before the length is measured: "abc\n" counts as 3 and is replaced, "
  // 12345678  " counts as 8 and is kept. The row that is not UTF-8 has ten bytes, so only its
  // encoding rules it out. Its literal is split because the hex escape would otherwise take in the
  // digits that follow.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"three letters and a line break", "abc\n", std::nullopt},
      {"seven characters", "1234567", std::nullopt},
      {"not UTF-8", "\xff\xfe""12345678", std::nullopt},
      {"eight digits between spaces", "  12345678  ", "12345678"},
      {"an identifier with a line break", "3f0c2a9e-1b7d-4c5e-9a8b-0123456789ab\n",
       "3f0c2a9e-1b7d-4c5e-9a8b-0123456789ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir folder;
    const fs::path file = folder / "install-id.txt";
    if (c.content) kvtest::write_file(file, *c.content);
    auto id = vault::read_or_create_install_id(folder.path());
    ASSERT_TRUE(id) << id.error();
    if (c.kept) {
      EXPECT_EQ(*id, *c.kept);
      // Only the returned value is trimmed. The file keeps its spaces and line break.
      EXPECT_EQ(kvtest::read_file(file), *c.content) << "a usable identifier is not rewritten";
    } else {
      EXPECT_TRUE(std::regex_match(*id, kUuidForm)) << *id;
      EXPECT_EQ(kvtest::read_file(file), *id);
    }
    // A second call must give the same identifier, whether it was found or newly made.
    auto again = vault::read_or_create_install_id(folder.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
  }
}

TEST_F(SigningKey, AnInstallIdThatCannotBeWrittenFailsWithTheSystemText) {
  kvtest::TempDir folder;
  fs::create_directories(folder / "install-id.txt");
  auto id = vault::read_or_create_install_id(folder.path());
  ASSERT_FALSE(id);
  // The system's text comes through without a sentence around it. On Linux, 21 is the number for a
  // folder where a file was expected.
  EXPECT_EQ(id.error(), "Is a directory (os error 21)");
}

TEST_F(SigningKey, TheDeviceCreatesTheKeyThatStatusThenReports) {
  auto device = vault::desktop_device(memory_.store(), "0.1.7", places_);
  ASSERT_TRUE(device) << device.error();
  EXPECT_TRUE(std::regex_match(device->install_id, kUuidForm));
  EXPECT_EQ(device->platform, "windows");
  EXPECT_EQ(device->app_version, "0.1.7");
  EXPECT_TRUE(std::regex_match(device->public_key, kAddressForm));
  EXPECT_EQ(kvtest::read_file(app_folder() / "install-id.txt"), device->install_id);

  auto status = vault::signing_key_status(memory_.store());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->address, device->public_key);

  auto again = vault::desktop_device(memory_.store(), "0.1.7", places_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->install_id, device->install_id);
  EXPECT_EQ(again->public_key, device->public_key);
  // Creating the first key takes a single write, with no staging copy. The status call and the
  // second device call add none.
  EXPECT_EQ(memory_.writes, 1);
}

TEST_F(SigningKey, TheDeviceReturnsTheKeySentencesUnchanged) {
  memory_.entries[kSigningTarget] = {"x", SecretBytes(33, 1)};
  auto invalid = vault::desktop_device(memory_.store(), "0.1.7", places_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "The signing key in Credential Manager is not valid.");

  // A separate, empty store is needed: with memory_ the call would stop at the 33-byte entry and
  // not get as far as saving a new key.
  InMemoryCredentialStore refusing;
  refusing.write_fault = CredentialFault::failed;
  auto unsaved = vault::desktop_device(refusing.store(), "0.1.7", places_);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "The signing key could not be saved to Credential Manager.");
}

}  // namespace
