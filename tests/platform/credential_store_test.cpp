#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <libsecret/secret.h>
#include <unistd.h>

#include "platform/credential_store.h"
#include "platform/uuid.h"
#include "support/environment.h"
#include "support/test_child.h"

namespace {

using kv::platform::CredentialFault;
using kv::platform::CredentialStore;
using kv::platform::SecretBytes;
using kv::platform::secret_service_store;

constexpr const char* kLockedChildVariable = "KV_LOCKED_KEYRING_CHILD";

// Each test keeps its entries under a schema of its own, so tests sharing one keyring never meet.
CredentialStore fresh_store() { return secret_service_store("kvtest." + kv::platform::new_uuid_v4()); }

SecretBytes binary_secret(std::uint8_t seed) {
  SecretBytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed + i * 37);
  secret[0] = 0x00;  // a NUL and high bytes must survive: the secret is raw bytes, not text
  secret[1] = 0xFF;
  return secret;
}

TEST(CredentialStore, KeepsRawBytesByTargetNameAndOverwrites) {
  if (!kvtest::keyring_available()) GTEST_SKIP() << "no Secret Service in this session (run under tools/with-keyring.sh)";
  CredentialStore store = fresh_store();
  const std::string target = "proof-signing-key-v1.com.kestrel.vault";

  auto absent = store.read(target);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  ASSERT_TRUE(store.write(target, "proof-signing-key-v1", binary_secret(1)));
  auto first = store.read(target);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, binary_secret(1));

  ASSERT_TRUE(store.write(target, "proof-signing-key-v1", binary_secret(2)));
  auto second = store.read(target);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, binary_secret(2));

  // Other lengths are stored as they are; judging the size is the caller's business.
  const std::string other = "archive-original-key-v1.com.kestrel.vault";
  ASSERT_TRUE(store.write(other, "archive-original-key-v1", SecretBytes(33, 0x5A)));
  auto long_one = store.read(other);
  ASSERT_TRUE(long_one && *long_one);
  EXPECT_EQ(**long_one, SecretBytes(33, 0x5A));
  auto untouched = store.read(target);
  ASSERT_TRUE(untouched && *untouched);
  EXPECT_EQ(**untouched, binary_secret(2));

  ASSERT_TRUE(store.remove(target));
  auto removed = store.read(target);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(store.remove(target)) << "removing an absent entry counts as success";
  EXPECT_TRUE(store.remove(other));
}

TEST(CredentialStore, SchemasDoNotSeeEachOther) {
  if (!kvtest::keyring_available()) GTEST_SKIP() << "no Secret Service in this session (run under tools/with-keyring.sh)";
  CredentialStore mine = fresh_store();
  CredentialStore theirs = fresh_store();
  ASSERT_TRUE(mine.write("t.com.kestrel.vault", "t", binary_secret(3)));
  auto seen = theirs.read("t.com.kestrel.vault");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(*seen);
  EXPECT_TRUE(mine.remove("t.com.kestrel.vault"));
}

TEST(CredentialStore, RejectsNamesItCannotAddress) {
  // Checked before the store is contacted, so this needs no keyring.
  CredentialStore store = fresh_store();
  for (const std::string& bad : {std::string(), std::string("bad\xff.com.kestrel.vault"), std::string("a\0b", 3)}) {
    auto read = store.read(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), CredentialFault::rejected_name);
    auto write = store.write(bad, "user", binary_secret(4));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), CredentialFault::rejected_name);
    auto remove = store.remove(bad);
    ASSERT_FALSE(remove);
    EXPECT_EQ(remove.error(), CredentialFault::rejected_name);
  }
}

void lock_every_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  GList* collections = secret_service_get_collections(service);
  gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_GT(locked, 0);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
}

// From the build, not from __FILE__: a compiler cache may hand the compiler relative source paths.
std::string repository_root() { return KV_SOURCE_ROOT; }

// Runs the test again in a child with a D-Bus session and keyring of its own and no display (so the
// keyring's unlock prompt fails at once instead of waiting for a person). Empty when the child ran
// that very test and it passed.
std::string run_in_private_keyring(const std::string& test_name) {
  kvtest::ChildOptions options;
  options.wrapper = {"dbus-run-session", "--", repository_root() + "/tools/with-keyring.sh"};
  options.set = {{kLockedChildVariable, "1"}};
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  return kvtest::run_test_in_child(test_name, options);
}

bool can_start_private_keyring() {
  return std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") == 0;
}

TEST(CredentialStore, LockedKeyringIsAFailureNeverNoEntry) {
  if (std::getenv(kLockedChildVariable) == nullptr) {
    if (!can_start_private_keyring()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is missing";
    EXPECT_EQ(run_in_private_keyring("CredentialStore.LockedKeyringIsAFailureNeverNoEntry"), "");
    return;
  }
  ASSERT_TRUE(kvtest::keyring_available()) << "tools/with-keyring.sh did not provide a keyring";
  CredentialStore store = fresh_store();
  ASSERT_TRUE(store.write("present.com.kestrel.vault", "present", binary_secret(5)));
  lock_every_collection();

  auto present = store.read("present.com.kestrel.vault");
  ASSERT_FALSE(present) << "a locked entry was read as if it were open";
  EXPECT_EQ(present.error(), CredentialFault::failed);
  auto absent = store.read("absent.com.kestrel.vault");
  ASSERT_FALSE(absent) << "a locked keyring was reported as having no entry";
  EXPECT_EQ(absent.error(), CredentialFault::failed);
  auto write = store.write("absent.com.kestrel.vault", "absent", binary_secret(6));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), CredentialFault::failed);
  auto remove = store.remove("present.com.kestrel.vault");
  ASSERT_FALSE(remove) << "a locked entry was reported as removed";
  EXPECT_EQ(remove.error(), CredentialFault::failed);
}

}  // namespace

// A run's view asks the store once per entry found, yet never answers from memory what a write may
// have changed, nor an absence or a fault that a later read could see differently.
// What a read answered: the secret, nullopt for no entry; a fault fails the test.
std::optional<SecretBytes> read_value(const CredentialStore& store, const std::string& target) {
  auto read = store.read(target);
  EXPECT_TRUE(read);
  return read ? *read : std::nullopt;
}

TEST(RememberingReads, AsksOncePerEntryFoundAndAgainAfterAWrite) {
  kv::platform::InMemoryCredentialStore memory;
  const CredentialStore run = kv::platform::remembering_reads(memory.store());

  EXPECT_EQ(read_value(run, "absent"), std::nullopt);
  EXPECT_EQ(read_value(run, "absent"), std::nullopt);
  EXPECT_EQ(memory.reads, 2);

  memory.read_fault = CredentialFault::failed;
  EXPECT_FALSE(run.read("wrap"));
  memory.read_fault.reset();
  memory.entries["wrap"] = {"wrap", binary_secret(1)};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_value(run, "wrap"), binary_secret(1));
  EXPECT_EQ(memory.reads, 4);

  // A store that keeps something else than it was given shows it to the read-back.
  memory.corrupt_writes_with = binary_secret(9);
  ASSERT_TRUE(run.write("wrap", "wrap", binary_secret(2)));
  EXPECT_EQ(read_value(run, "wrap"), binary_secret(9));
  ASSERT_TRUE(run.remove("wrap"));
  EXPECT_EQ(read_value(run, "wrap"), std::nullopt);
  EXPECT_EQ(memory.reads, 6);
}
