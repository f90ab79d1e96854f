// A package key derived once: the AES-256 key of a proof package together with the unlock key,
// salt and iteration count it came from, so that a caller can write a package and then check it
// without running the deliberately slow key derivation a second time.
//
// A PackageKey wipes its secrets when it goes out of scope; copies are independent. Pure apart
// from the random source; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "kvxproof/package_format.h"

namespace kvxproof {

using PackageSalt = std::array<std::uint8_t, format::kSaltSize>;

struct PackageKey {
  std::string unlock_key;  // exactly as given: no trimming or normalising
  PackageSalt salt{};
  std::uint32_t iterations = 0;
  std::array<std::uint8_t, format::kKeySize> key{};  // PBKDF2-HMAC-SHA256(unlock_key, salt, iterations)

  PackageKey() = default;
  PackageKey(const PackageKey&) = default;
  PackageKey(PackageKey&&) = default;
  PackageKey& operator=(const PackageKey&) = default;
  PackageKey& operator=(PackageKey&&) = default;
  ~PackageKey();
};

inline constexpr const char* kTooManyIterations = "The key derivation asks for more rounds than a proof package allows.";

// The key of `unlock_key` with `salt` and `iterations`; kKeyDerivationFailed for a count of 0,
// kTooManyIterations above format::kMaxIterations (no reader would open the package).
tl::expected<PackageKey, std::string> derive_package_key(std::string unlock_key, const PackageSalt& salt,
                                                         std::uint32_t iterations);

// The keys derived so far for a run over many packages (a phone transfer may list one proof many
// times), so that each distinct unlock key, salt and count is derived once. The keys are wiped when
// it goes. Used by one thread at a time.
class DerivedKeys {
 public:
  // The key of `unlock_key` with `salt` and `iterations`, derived now only when not derived before;
  // derive_package_key's failures.
  tl::expected<const PackageKey*, std::string> key_for(std::string_view unlock_key, const std::vector<std::uint8_t>& salt,
                                                       std::uint32_t iterations);
  // How many keys were derived (not found) so far.
  std::size_t derivations() const { return derivations_; }

 private:
  std::map<std::pair<std::vector<std::uint8_t>, std::uint32_t>, std::vector<PackageKey>> keys_;
  std::size_t derivations_ = 0;
};

// A new 22-character unlock key and 16-byte salt from the secure random source, and their key.
tl::expected<PackageKey, std::string> generate_package_key(std::uint32_t iterations = format::kDefaultIterations);

// A new unlock key: 16 random bytes in URL-safe Base64 without padding, 22 characters.
tl::expected<std::string, std::string> generate_unlock_key();

}  // namespace kvxproof
