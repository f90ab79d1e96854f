/*
 * Checks how the vault gets its two 32-byte secrets, the signing key and the wrap key, from a
 * credential store: read the entry, create it under a lock when it is absent, read it back, and
 * refuse whatever does not fit. The tests before the last use an in-memory store whose entries,
 * counters and fault switches they set and inspect directly. The fixture gives each test a fresh
 * XDG_RUNTIME_DIR, because no key is read or made without a lock folder. The last test starts this
 * same executable again as child processes that race on the real Secret Service.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvxproof/crypto.h"
#include "platform/uuid.h"
#include "support/temp_dir.h"
#include "vault/credentials.h"

extern char** environ;

namespace {

using kv::platform::CredentialFault;
using kv::platform::CredentialStore;
using kv::platform::InMemoryCredentialStore;
using kv::platform::SecretBytes;
namespace vault = kv::vault;

// A target is the account name, a dot and the service name: "proof-signing-key-v1" and
// "com.kestrel.vault" give this string. The tests use targets to reach store entries directly.
constexpr const char* kSigningTarget = "proof-signing-key-v1.com.kestrel.vault";
constexpr const char* kWrapTarget = "archive-original-key-v1.com.kestrel.vault";
constexpr const char* kStagedTarget = "proof-signing-key-v1-next.com.kestrel.vault";

// Most significant byte first, so comparing byte by byte from the front is the same as comparing
// the numbers.
constexpr std::array<std::uint8_t, 32> kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                                 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Every test gets its own lock folder, as every user session has its own runtime folder.
class Credentials : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the value is overwritten before each test.
  // This also undoes what an earlier test did to the variable.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  kvtest::TempDir runtime_;
  // Handles from store() act on this live object: a fault set here after the handle was made still
  // takes effect through it.
  InMemoryCredentialStore memory_;
};

TEST_F(Credentials, FirstUseCreatesOneSecretAndLaterUsesReadIt) {
  CredentialStore store = memory_.store();
  auto first = vault::proof_signing_key(store);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 32u);
  // The comparison is strict, so a key equal to the order fails as well as a larger one. Both
  // ranges are 32 bytes, so length cannot decide the result.
  EXPECT_TRUE(std::lexicographical_compare(first->begin(), first->end(), kOrder.begin(), kOrder.end()))
      << "not a secp256k1 private key";
  ASSERT_EQ(memory_.entries.size(), 1u);
  const auto& entry = memory_.entries.at(kSigningTarget);
  EXPECT_EQ(entry.user_name, "proof-signing-key-v1");
  EXPECT_EQ(entry.secret, *first);

  auto second = vault::proof_signing_key(store);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // The count is still 1, which shows that the second call read the entry and did not write the
  // same bytes again.
  EXPECT_EQ(memory_.writes, 1);

  auto wrap = vault::original_wrap_key(store);
  ASSERT_TRUE(wrap);
  EXPECT_NE(*wrap, *first) << "the two accounts must hold separate secrets";
  EXPECT_EQ(memory_.entries.at(kWrapTarget).user_name, "archive-original-key-v1");
  // One write for each account: asking for the wrap key neither reuses nor rewrites the signing
  // entry.
  EXPECT_EQ(memory_.writes, 2);
}

// An entry is found by its target alone. The user name stored with it plays no part in the lookup
// and is not corrected.
TEST_F(Credentials, AnEntryFromAnotherBuildIsUsedUnchanged) {
  SecretBytes stored(32, 0x11);
  memory_.entries[kSigningTarget] = {"someone-else", stored};
  auto key = vault::proof_signing_key(memory_.store());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, stored);
  EXPECT_EQ(memory_.writes, 0);
  EXPECT_EQ(memory_.entries.at(kSigningTarget).user_name, "someone-else");
}

TEST_F(Credentials, AStoredSecretOfAnotherLengthIsRejectedAndLeftAlone) {
  struct Case {
    std::size_t length;
    bool wrap_key;
    const char* sentence;
  };
  // The lengths sit on both sides of 32. Length 0 is the special case: an entry that exists but is
  // empty is invalid, not absent, so it must not lead to a new secret being made.
  const Case cases[] = {
      {31, false, "The signing key in Credential Manager is not valid."},
      {33, false, "The signing key in Credential Manager is not valid."},
      {0, false, "The signing key in Credential Manager is not valid."},
      {31, true, "The original-wrap key in Credential Manager is not valid."},
      {64, true, "The original-wrap key in Credential Manager is not valid."},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps the write and remove counters at zero and leaves no entry
    // from the case before.
    InMemoryCredentialStore memory;
    const char* target = c.wrap_key ? kWrapTarget : kSigningTarget;
    SecretBytes stored(c.length, 0x42);
    memory.entries[target] = {"x", stored};
    auto key = c.wrap_key ? vault::original_wrap_key(memory.store()) : vault::proof_signing_key(memory.store());
    ASSERT_FALSE(key) << c.length;
    EXPECT_EQ(key.error(), c.sentence);
    // Overwriting an unexpected secret would lose it for good, so the refusal must leave the
    // bytes, the write count and the remove count untouched.
    EXPECT_EQ(memory.entries.at(target).secret, stored);
    EXPECT_EQ(memory.writes, 0);
    EXPECT_EQ(memory.removes, 0);
  }
}

TEST_F(Credentials, StoreFailuresGiveTheirSentencesAndNeverCreateOrDelete) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one sets
    // a single switch on the store it is given.
    void (*arrange)(InMemoryCredentialStore&);
    const char* sentence;
  };
  // The two read faults have different sentences, while both write faults share one. In the last
  // row the write reports success, so only the read-back can notice that no entry was kept.
  const Case cases[] = {
      {"locked or unreachable store", [](InMemoryCredentialStore& m) { m.read_fault = CredentialFault::failed; },
       "The credential in Credential Manager could not be read."},
      {"name the store rejects", [](InMemoryCredentialStore& m) { m.read_fault = CredentialFault::rejected_name; },
       "The credential store could not be opened."},
      {"save fails", [](InMemoryCredentialStore& m) { m.write_fault = CredentialFault::failed; },
       "The signing key could not be saved to Credential Manager."},
      {"save rejects the name", [](InMemoryCredentialStore& m) { m.write_fault = CredentialFault::rejected_name; },
       "The signing key could not be saved to Credential Manager."},
      {"save claims success but keeps nothing", [](InMemoryCredentialStore& m) { m.drop_writes = true; },
       "The signing key could not be read back from Credential Manager. KestrelVault did not delete what is stored."},
  };
  for (const auto& c : cases) {
    InMemoryCredentialStore memory;
    c.arrange(memory);
    auto key = vault::proof_signing_key(memory.store());
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), c.sentence) << c.name;
    EXPECT_EQ(memory.removes, 0) << c.name;
    // Only the first two rows set a read fault. After a failed read the vault cannot know whether
    // a secret exists, so it must not go on to write one. The other rows do reach the write step.
    if (memory.read_fault) {
      EXPECT_EQ(memory.writes, 0) << c.name << ": a secret was created without a read";
    }
  }
}

TEST_F(Credentials, ASecretThatReadsBackDifferentIsNotUsedNorDeleted) {
  // The substitute is also 32 bytes long, so a length check would accept it. Only a comparison
  // with the secret that was just written finds the difference.
  SecretBytes other(32, 0x77);
  memory_.corrupt_writes_with = other;
  auto key = vault::original_wrap_key(memory_.store());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(),
            "The original-wrap key could not be read back from Credential Manager. KestrelVault did not delete what "
            "is stored.");
  // The differing entry stays in the store: it may be somebody's only copy, so the vault reports
  // it and does not clean up.
  EXPECT_EQ(memory_.entries.at(kWrapTarget).secret, other);
  EXPECT_EQ(memory_.removes, 0);
}

TEST_F(Credentials, ReadBackFailureIsReportedAsARead) {
  // The write lands, then the store becomes unreadable before the read-back.
  CredentialStore store = memory_.store();
  // The original function is copied out first and captured by value below. Calling store.write
  // inside the lambda would make it call itself.
  auto write = store.write;
  store.write = [&, write](const std::string& t, const std::string& u, const SecretBytes& s) {
    auto result = write(t, u, s);
    // The fault cannot be set earlier, since the first read has to succeed and find nothing before
    // the vault writes at all.
    memory_.read_fault = CredentialFault::failed;
    return result;
  };
  auto key = vault::proof_signing_key(store);
  ASSERT_FALSE(key);
  // A read-back that fails gets the ordinary read sentence. The "could not be read back" sentence
  // is for a read that works but returns nothing or other bytes.
  EXPECT_EQ(key.error(), "The credential in Credential Manager could not be read.");
  EXPECT_EQ(memory_.entries.count(kSigningTarget), 1u);
}

TEST_F(Credentials, RemovingTheStagedKeyTouchesOnlyItsEntry) {
  memory_.entries[kStagedTarget] = {"proof-signing-key-v1-next", SecretBytes(32, 1)};
  memory_.entries[kSigningTarget] = {"proof-signing-key-v1", SecretBytes(32, 2)};
  ASSERT_TRUE(vault::remove_staged_signing_key(memory_.store()));
  EXPECT_EQ(memory_.entries.count(kStagedTarget), 0u);
  EXPECT_EQ(memory_.entries.count(kSigningTarget), 1u);
  // The entry is already gone here, so removal can be repeated without an error.
  EXPECT_TRUE(vault::remove_staged_signing_key(memory_.store())) << "no entry counts as success";

  // No staged entry exists at this point, yet the fault is still reported: "nothing to remove"
  // must not hide a store that failed.
  memory_.remove_fault = CredentialFault::failed;
  auto failed = vault::remove_staged_signing_key(memory_.store());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The credential could not be removed.");
  memory_.remove_fault = CredentialFault::rejected_name;
  EXPECT_EQ(vault::remove_staged_signing_key(memory_.store()).error(), "The credential store could not be opened.");
}

TEST_F(Credentials, PrimitivesAddressTheTargetNameAndKeepAnySize) {
  CredentialStore store = memory_.store();
  // The arguments are service and then account, while the target puts the account first. Five
  // bytes are accepted because the 32-byte rule belongs to the key functions, not to these
  // primitives.
  ASSERT_TRUE(vault::save_credential(store, "com.kestrel.vault", "proof-signing-key-v1-next", SecretBytes(5, 9)));
  EXPECT_EQ(memory_.entries.at(kStagedTarget).user_name, "proof-signing-key-v1-next");
  auto read = vault::read_credential(store, "com.kestrel.vault", "proof-signing-key-v1-next");
  // The result has two levels: the outer one fails when the store fails, the inner one is empty
  // when there is no entry. Both must be tested before the secret is reached with **read.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, SecretBytes(5, 9));
  auto none = vault::read_credential(store, "com.kestrel.vault", "proof-signing-key-v1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  memory_.write_fault = CredentialFault::failed;
  EXPECT_EQ(vault::save_credential(store, "com.kestrel.vault", "x", SecretBytes(32)).error(),
            "The credential could not be saved.");
}

TEST_F(Credentials, WithoutAUsableLockFolderNothingIsReadOrCreated) {
  // A runtime folder that does not exist, and no folder at all.
  for (bool no_folder_at_all : {false, true}) {
    if (no_folder_at_all) {
      // All four names are cleared so that none of them can supply a fallback folder.
      for (const char* name : {"XDG_RUNTIME_DIR", "LOCALAPPDATA", "XDG_STATE_HOME", "HOME"}) ::unsetenv(name);
    } else {
      ::setenv("XDG_RUNTIME_DIR", (runtime_ / "missing").c_str(), 1);
    }
    InMemoryCredentialStore memory;
    // Both calls run before the loop body starts. The two accounts share one lock sentence, so the
    // wrap key's failure also speaks of the signing key.
    for (auto key : {vault::proof_signing_key(memory.store()), vault::original_wrap_key(memory.store())}) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), "The signing key could not be locked. KestrelVault did not create or replace it.");
    }
    // Zero reads shows that the lock comes before the first read, not just before the write.
    EXPECT_EQ(memory.reads, 0);
    EXPECT_EQ(memory.writes, 0);
  }
}

// A store whose reads are slow, so that two unserialised first uses would both find no entry.
CredentialStore slow_store(InMemoryCredentialStore& memory) {
  CredentialStore store = memory.store();
  auto read = store.read;
  // The delay holds the gap between "no entry found" and "entry written" open for at least 5 ms.
  // The original read is captured by value, so the wrapper does not call itself.
  store.read = [read](const std::string& target) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return read(target);
  };
  return store;
}

TEST_F(Credentials, ConcurrentFirstUseFromManyThreadsMakesOneSecret) {
  CredentialStore store = slow_store(memory_);
  for (bool wrap_key : {false, true}) {
    // The vector has its full size before any thread starts. Each thread writes only its own
    // element and nothing moves, so the results need no mutex.
    std::vector<SecretBytes> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) {
      threads.emplace_back([&store, &result, wrap_key] {
        auto key = wrap_key ? vault::original_wrap_key(store) : vault::proof_signing_key(store);
        // A thread that fails leaves its element empty, which adds a second value to the set
        // below. If all eight failed, the set would still have one value, and the 32-byte check
        // catches that.
        if (key) result = *key;
      });
    }
    for (auto& thread : threads) thread.join();
    std::set<SecretBytes> distinct(results.begin(), results.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(results[0].size(), 32u);
  }
  // Sixteen calls, two writes: one for each account.
  EXPECT_EQ(memory_.writes, 2);
}

// Two processes share the real keyring and the lock folder; each writes the secret it got into a file.
constexpr const char* kRaceChildOutput = "KV_CREDENTIAL_RACE_OUTPUT";
constexpr const char* kRaceSchema = "KV_CREDENTIAL_RACE_SCHEMA";
constexpr const char* kRaceStart = "KV_CREDENTIAL_RACE_START";
constexpr const char* kRaceLockFolder = "KV_CREDENTIAL_RACE_LOCK_FOLDER";

// Runs in the child process. A failed ASSERT here fails the child's test, so the process exits
// with a non-zero status that the parent sees.
void run_race_child() {
  // The fixture gave this process a lock folder of its own; the race must share the parent's.
  ::setenv("XDG_RUNTIME_DIR", std::getenv(kRaceLockFolder), 1);
  // The start file is a gate: each child polls until it exists, so that slow process start-up does
  // not spread the first uses apart.
  std::filesystem::path start = std::getenv(kRaceStart);
  while (!std::filesystem::exists(start)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto key = vault::original_wrap_key(kv::platform::secret_service_store(std::getenv(kRaceSchema)));
  ASSERT_TRUE(key) << key.error();
  kvtest::write_file(std::getenv(kRaceChildOutput), kvxproof::hex_encode(kvxproof::ByteView(*key)));
}

pid_t spawn_race_child(const std::string& test_name, const std::filesystem::path& output) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test_name;
  // The array points into the two strings above, so they must live until the spawn call returns.
  // The null pointer ends the list.
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  ::setenv(kRaceChildOutput, output.c_str(), 1);
  pid_t child = -1;
  // The child gets a copy of the environment as it is now. The output variable is therefore set
  // before this call and cleared after it; left set, it would make the parent look like a child
  // too.
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) child = -1;
  ::unsetenv(kRaceChildOutput);
  return child;
}

TEST_F(Credentials, ConcurrentFirstUseFromTwoProcessesMakesOneSecret) {
  // The same test body plays both roles. The output variable marks a child, and this check must
  // come first or a child would go on to spawn children.
  if (std::getenv(kRaceChildOutput) != nullptr) return run_race_child();
  const char* flag = std::getenv("KV_KEYRING_AVAILABLE");
  if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "no Secret Service (run under tools/with-keyring.sh)";

  // A random schema name keeps this run apart from real entries and from other runs in the same
  // keyring.
  const std::string schema = "kvtest." + kv::platform::new_uuid_v4();
  ::setenv(kRaceSchema, schema.c_str(), 1);
  ::setenv(kRaceStart, (runtime_ / "go").c_str(), 1);
  ::setenv(kRaceLockFolder, runtime_.path().c_str(), 1);
  kvtest::TempDir outputs;
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t child = spawn_race_child("Credentials.ConcurrentFirstUseFromTwoProcessesMakesOneSecret",
                                   outputs / std::to_string(i));
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  // Written only once all four children exist, so they are released together.
  kvtest::write_file(runtime_ / "go", "");
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::set<std::string> secrets;
  for (int i = 0; i < 4; ++i) secrets.insert(kvtest::read_file(outputs / std::to_string(i)));
  // The set merges equal strings, so one element means that all four files hold the same key.
  ASSERT_EQ(secrets.size(), 1u) << "the processes ended with different wrap keys";
  EXPECT_EQ(secrets.begin()->size(), 64u);
  auto stored = kv::platform::secret_service_store(schema).read(kWrapTarget);
  ASSERT_TRUE(stored && *stored);
  // Agreement between the children is not enough: the key they used must also be the one the
  // keyring kept, or a later run would get another.
  EXPECT_EQ(kvxproof::hex_encode(kvxproof::ByteView(**stored)), *secrets.begin());
  // The keyring outlives the test, so the entry is taken out again.
  EXPECT_TRUE(kv::platform::secret_service_store(schema).remove(kWrapTarget));
}

}  // namespace
