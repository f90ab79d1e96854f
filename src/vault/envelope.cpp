/*
 * Builds and opens the encrypted envelope of a package and reads and writes the two files of its
 * folder. Sealing and opening work on buffers alone; the file functions move those bytes to and
 * from disk, and open_package_envelope joins both by reading the key, then the envelope, then
 * decrypting. The key file is written once as a new file, while the envelope may be replaced many
 * times under that same key.
 */
#include "vault/envelope.h"

#include <algorithm>

namespace kv::vault {
namespace {

using platform::Beneath;

tl::expected<Bytes, std::string> read_file_bytes(const Beneath& path) {
  auto content = platform::read_regular_file(path);
  if (!content) return tl::make_unexpected(content.error());
  return Bytes(content->begin(), content->end());
}

}  // namespace

tl::expected<Bytes, std::string> new_package_key() { return kvxproof::random_bytes(kAesKeySize); }

tl::expected<Bytes, std::string> seal_package_envelope(ByteView key, ByteView inner) {
  if (key.size() != kAesKeySize) return tl::make_unexpected(kPackageNotSealed);
  // The key outlives a single envelope, so each sealing needs its own nonce: GCM loses its
  // protection when a nonce repeats under one key.
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  if (!kvxproof::fill_random(nonce)) return tl::make_unexpected(kPackageNotSealed);
  auto sealed = aes_gcm_seal(key, nonce, inner);
  if (!sealed) return tl::make_unexpected(kPackageNotSealed);
  Bytes envelope;
  // `sealed` already ends with the tag, so 100 inner bytes give 116 sealed bytes and, with the
  // 16-byte header, an envelope of 132.
  envelope.reserve(kEnvelopeHeaderSize + sealed->size());
  envelope.insert(envelope.end(), kEnvelopeMagic.begin(), kEnvelopeMagic.end());
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  envelope.insert(envelope.end(), sealed->begin(), sealed->end());
  return envelope;
}

tl::expected<Bytes, std::string> open_envelope_bytes(ByteView key, ByteView envelope) {
  // The length test has to come first, because the comparison reads four bytes from the start of
  // the envelope and the subspans below need the full header.
  if (envelope.size() < kEnvelopeHeaderSize ||
      !std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), envelope.begin())) {
    return tl::make_unexpected(kEnvelopeNotOpened);
  }
  if (key.size() != kAesKeySize) return tl::make_unexpected(kEnvelopeNotOpened);
  auto inner = aes_gcm_open(key, envelope.subspan(kEnvelopeMagic.size(), kGcmNonceSize),
                            envelope.subspan(kEnvelopeHeaderSize));
  if (!inner) return tl::make_unexpected(kEnvelopeNotOpened);
  return std::move(*inner);
}

tl::expected<void, std::string> write_package_key(const Beneath& package_folder, ByteView key) {
  return platform::write_new_file(package_folder / catalogue::kPackageKeyFile, key);
}

tl::expected<void, std::string> write_package_envelope(const Beneath& package_folder, ByteView envelope) {
  return platform::write_file_atomic(package_folder / catalogue::kPackageEnvelopeFile, envelope);
}

tl::expected<void, std::string> replace_package_envelope(const Beneath& package_folder, ByteView envelope) {
  // Opening the folder is what makes a missing one fail. `folder` must stay open until the write
  // returns, since the path below refers to its descriptor.
  auto folder = platform::open_folder(package_folder);
  if (!folder) return tl::make_unexpected(folder.error());
  // Written through the descriptor just opened: the atomic write then has no folder left to create.
  const Beneath opened{platform::descriptor_path(*folder), catalogue::kPackageEnvelopeFile};
  return platform::write_file_atomic(opened, envelope);
}

tl::expected<Bytes, std::string> read_package_key(const Beneath& package_folder) {
  auto key = read_file_bytes(package_folder / catalogue::kPackageKeyFile);
  // The cause of the failure is dropped, so an unreadable key file gives the same sentence as an
  // absent one.
  if (!key) return tl::make_unexpected(kPackageKeyMissing);
  return std::move(*key);
}

tl::expected<Bytes, std::string> open_package_envelope(const Beneath& package_folder) {
  auto key = read_package_key(package_folder);
  if (!key) return tl::make_unexpected(key.error());
  auto envelope = read_file_bytes(package_folder / catalogue::kPackageEnvelopeFile);
  if (!envelope) return tl::make_unexpected(envelope.error());
  // A key file of the wrong length is noticed here, not when it is read, and so ends as
  // kEnvelopeNotOpened.
  return open_envelope_bytes(*key, *envelope);
}

}  // namespace kv::vault
