/*
 * Turns an unlock key, a salt and an iteration count into a PackageKey with PBKDF2-HMAC-SHA256.
 * The unlock key and salt are either given or freshly drawn at random, and both routes end in
 * derive_package_key. DerivedKeys keeps its results, so asking again with the same three inputs
 * skips the slow derivation.
 */
#include "kvxproof/package_key.h"

#include "kvxproof/crypto.h"

namespace kvxproof {
namespace {

constexpr std::size_t kUnlockKeyBytes = 16;

}  // namespace

PackageKey::~PackageKey() {
  secure_clear(key);
  secure_clear(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(unlock_key.data()), unlock_key.size()));
}

tl::expected<PackageKey, std::string> derive_package_key(std::string unlock_key, const PackageSalt& salt,
                                                         std::uint32_t iterations) {
  if (iterations > format::kMaxIterations) return tl::make_unexpected(std::string(kTooManyIterations));
  auto derived = pbkdf2_hmac_sha256(unlock_key, ByteView(salt), iterations, format::kKeySize);
  if (!derived) return tl::make_unexpected(derived.error());
  PackageKey key;
  // Moved only now, because the derivation above still reads it.
  key.unlock_key = std::move(unlock_key);
  key.salt = salt;
  key.iterations = iterations;
  std::copy(derived->begin(), derived->end(), key.key.begin());
  secure_clear(*derived);
  return key;
}

tl::expected<std::string, std::string> generate_unlock_key() {
  auto drawn = random_bytes(kUnlockKeyBytes);
  if (!drawn) return tl::make_unexpected(drawn.error());
  // 16 bytes are 128 bits, so at 6 bits a character the text has 22 characters.
  std::string unlock_key = base64url_encode_unpadded(ByteView(*drawn));
  secure_clear(*drawn);
  return unlock_key;
}

tl::expected<PackageKey, std::string> generate_package_key(std::uint32_t iterations) {
  auto unlock_key = generate_unlock_key();
  if (!unlock_key) return tl::make_unexpected(unlock_key.error());
  PackageSalt salt{};
  if (!fill_random(salt)) return tl::make_unexpected(std::string(kRandomSourceFailed));
  return derive_package_key(std::move(*unlock_key), salt, iterations);
}

// The returned pointer lasts until a later call adds a key under the same salt and count, since
// growing the vector may move its elements.
tl::expected<const PackageKey*, std::string> DerivedKeys::key_for(std::string_view unlock_key,
                                                                  const std::vector<std::uint8_t>& salt,
                                                                  std::uint32_t iterations) {
  // Checked first, as the copy into the fixed-size salt below relies on it.
  if (salt.size() != format::kSaltSize) return tl::make_unexpected(std::string(kKeyDerivationFailed));
  std::vector<PackageKey>& same_salt = keys_[{salt, iterations}];
  for (const PackageKey& known : same_salt) {
    if (known.unlock_key == unlock_key) return &known;
  }
  PackageSalt fixed{};
  std::copy(salt.begin(), salt.end(), fixed.begin());
  auto derived = derive_package_key(std::string(unlock_key), fixed, iterations);
  if (!derived) return tl::make_unexpected(derived.error());
  // Counts successful derivations only; a failed one stores no key, so the next call tries again.
  ++derivations_;
  same_salt.push_back(std::move(*derived));
  return &same_salt.back();
}

}  // namespace kvxproof
