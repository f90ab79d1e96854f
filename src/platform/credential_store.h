// The user's store of long-lived secrets: generic credentials, each found by its target name alone.
//
// A plain record of functions, so the program runs on the Secret Service (libsecret) while tests of
// the logic above it use an in-memory double. A locked or unreachable store is a failure, never "no
// entry": callers create a fresh secret on "no entry", and doing that while the real entry is merely
// out of reach would orphan everything encrypted under it.
//
// The store takes no lock of its own beyond what it needs to stay consistent; callers serialise
// creation and replacement with the credentials mutex. Every function is safe to call from any thread.
// Secret bytes are never logged or put into error values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kv::platform {

using SecretBytes = std::vector<std::uint8_t>;

enum class CredentialFault {
  rejected_name,  // the store cannot address an entry of this name (not valid UTF-8, empty, ...)
  failed,         // unreachable, locked, refused or broken
};

struct CredentialStore {
  // The whole secret of the entry, nullopt when there is certainly no entry, or a fault.
  std::function<tl::expected<std::optional<SecretBytes>, CredentialFault>(const std::string& target_name)> read;
  // Creates the entry or overwrites the one with the same target name.
  std::function<tl::expected<void, CredentialFault>(const std::string& target_name, const std::string& user_name,
                                                    const SecretBytes& secret)>
      write;
  // Deletes the entry; an absent entry counts as success.
  std::function<tl::expected<void, CredentialFault>(const std::string& target_name)> remove;
};

// A view of `store` for one run of a command that reads the same secret many times (a move proves
// each package with the wrap key): an entry read and found is remembered until the returned store
// and its copies are gone, so the run asks the store once, not once per package. A write or removal
// goes to `store` and forgets the entry, so reading back what was written still asks the store; "no
// entry" and faults are never remembered. Remembered bytes are wiped when the last copy goes.
CredentialStore remembering_reads(const CredentialStore& store);

// Schema name under which the Secret Service keeps the program's entries.
inline constexpr const char* kSecretServiceSchema = "com.kestrel.vault";

// The Secret Service store of the session bus: items of `schema_name` in the default collection,
// with the attribute "target" holding the target name. Tests pass a schema of their own.
CredentialStore secret_service_store(const std::string& schema_name = kSecretServiceSchema);

// A test double: entries live in memory; faults and a misbehaving write can be switched on.
struct InMemoryCredentialStore {
  struct Entry {
    std::string user_name;
    SecretBytes secret;
  };

  std::mutex mutex;
  std::map<std::string, Entry> entries;  // by target name
  int reads = 0;
  int writes = 0;
  int removes = 0;
  std::optional<CredentialFault> read_fault;
  std::optional<CredentialFault> write_fault;
  std::optional<CredentialFault> remove_fault;
  // When set, a write reports success but stores these bytes instead of the ones given.
  std::optional<SecretBytes> corrupt_writes_with;
  // When true, a write reports success and stores nothing.
  bool drop_writes = false;

  // A store that reads from and records into this double (which must outlive it).
  CredentialStore store();
};

}  // namespace kv::platform
