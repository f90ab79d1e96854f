#include "vault/envelope.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "vault/file_handle.h"

namespace kv::vault {
namespace {

// The whole content of a regular file of the package folder. Reading follows a link at the path;
// only writing the key refuses one, since that is where a link could carry the key away.
tl::expected<Bytes, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto content = read_regular_file(path, AtLink::follow);
  if (!content) return tl::make_unexpected(content.error());
  return Bytes(content->begin(), content->end());
}

}  // namespace

tl::expected<Bytes, std::string> new_package_key() { return kvxproof::random_bytes(kAesKeySize); }

tl::expected<Bytes, std::string> seal_package_envelope(ByteView key, ByteView inner) {
  if (key.size() != kAesKeySize) return tl::make_unexpected(kPackageNotSealed);
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  if (!kvxproof::fill_random(nonce)) return tl::make_unexpected(kPackageNotSealed);
  auto sealed = aes_gcm_seal(key, nonce, inner);
  if (!sealed) return tl::make_unexpected(kPackageNotSealed);
  Bytes envelope;
  envelope.reserve(kEnvelopeHeaderSize + sealed->size());
  envelope.insert(envelope.end(), kEnvelopeMagic.begin(), kEnvelopeMagic.end());
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  envelope.insert(envelope.end(), sealed->begin(), sealed->end());
  return envelope;
}

tl::expected<Bytes, std::string> open_envelope_bytes(ByteView key, ByteView envelope) {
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

tl::expected<void, std::string> write_package_key(const std::filesystem::path& package_folder, ByteView key) {
  const auto path = package_folder / kPackageKeyFile;
  // A link planted in the folder must not carry the key somewhere else.
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return tl::make_unexpected(platform::last_os_error_text());
  if (!write_all(file.get(), key)) return tl::make_unexpected(platform::last_os_error_text());
  // A key file that existed before is narrowed to at most owner read and write. This is best effort:
  // when it fails the file keeps the permissions it had, and the key is still written.
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && (info.st_mode & 07777) != (info.st_mode & 0600)) {
    (void)::fchmod(file.get(), info.st_mode & 0600);
  }
  return file.close();
}

tl::expected<Bytes, std::string> read_package_key(const std::filesystem::path& package_folder) {
  auto key = read_file_bytes(package_folder / kPackageKeyFile);
  if (!key) return tl::make_unexpected(kPackageKeyMissing);
  return std::move(*key);
}

tl::expected<Bytes, std::string> open_package_envelope(const std::filesystem::path& package_folder) {
  auto key = read_package_key(package_folder);
  if (!key) return tl::make_unexpected(key.error());
  auto envelope = read_file_bytes(package_folder / kPackageEnvelopeFile);
  if (!envelope) return tl::make_unexpected(envelope.error());
  return open_envelope_bytes(*key, *envelope);
}

}  // namespace kv::vault
