#include "vault/original.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <set>
#include <vector>

#include <openssl/crypto.h>

#include "catalogue/atomic_write.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "kvxproof/crypto.h"
#include "kvxproof/stream.h"
#include "kvxproof/writer.h"
#include "platform/os_error.h"
#include "platform/uuid.h"
#include "vault/aes_gcm.h"
#include "vault/credentials.h"

namespace kv::vault {
namespace {

namespace fs = std::filesystem;
using kvxproof::OpenedPackage;

constexpr std::size_t kKeyFileHeaderSize = 4 + kGcmNonceSize;  // magic, nonce

// The asset's file name as one name inside a folder: a catalogue written elsewhere could hold a name
// with separators, which must not lead a preview or a legacy copy out of the package folder.
std::string single_file_name(const std::string& file_name) {
  std::string name = file_name;
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }, '_');
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

// Creates `folder` readable by its owner only; an existing folder must be a real folder, not a link.
tl::expected<void, std::string> make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return tl::make_unexpected(platform::last_os_error_text());
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return tl::make_unexpected(platform::last_os_error_text());
  if (!S_ISDIR(info.st_mode)) return tl::make_unexpected(platform::os_error_text(ENOTDIR));
  return {};
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  void renamed() { path_.clear(); }

 private:
  fs::path path_;
};

// A unique name beside `destination`: nothing another process could have guessed and prepared.
fs::path temporary_path_for(const fs::path& destination) {
  return destination.parent_path() / (destination.stem().string() + "." + platform::new_uuid_v4() + ".partial");
}

using PackageOpener = std::function<tl::expected<FileHandle, std::string>()>;

tl::expected<OpenedPackage, std::string> extract_to(const PackageOpener& open_package, std::string_view unlock_key,
                                                    const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    auto created = create_folders(parent);
    if (!created) return tl::make_unexpected(created.error());
  }
  const fs::path temporary_path = temporary_path_for(destination);
  auto package = open_package();
  if (!package) return tl::make_unexpected(package.error());

  FileHandle out(::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.is_open()) return tl::make_unexpected(platform::last_os_error_text());
  TemporaryFile temporary(temporary_path);

  auto opened = kvxproof::read_package(package->get(), unlock_key, kvxproof::fd_sink(out.get()));
  package->reset();
  if (!opened) return tl::make_unexpected(kvxproof::proof_error_message(opened.error()));
  if (::fsync(out.get()) != 0) return tl::make_unexpected(platform::last_os_error_text());
  auto closed = out.close();
  if (!closed) return tl::make_unexpected(closed.error());
  if (::rename(temporary.path().c_str(), destination.c_str()) != 0) {
    return tl::make_unexpected(platform::last_os_error_text());
  }
  temporary.renamed();
  return std::move(*opened);
}

// Keeps two preview copies of one asset from working on the same file at once.
class KeyedLocks {
 public:
  class Guard {
   public:
    Guard(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      {
        std::scoped_lock lock(owner_.mutex_);
        owner_.busy_.erase(key_);
      }
      owner_.released_.notify_all();
    }

   private:
    KeyedLocks& owner_;
    std::string key_;
  };

  // Waits until no one else holds `key`, then holds it for the guard's lifetime.
  [[nodiscard]] Guard lock(std::string key) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !busy_.contains(key); });
    busy_.insert(key);
    return Guard(*this, std::move(key));
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> busy_;
};

KeyedLocks& preview_locks() {
  static KeyedLocks locks;
  return locks;
}

}  // namespace

tl::expected<FileDigest, std::string> sha256_file(const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) return tl::make_unexpected(file.error());
  std::vector<std::uint8_t> buffer(kHashBufferBytes);
  kvxproof::Sha256 hasher;
  FileDigest digest;
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(platform::last_os_error_text());
    }
    if (got == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
    digest.byte_count += static_cast<std::uint64_t>(got);
  }
  digest.sha256 = hasher.finish_hex();
  return digest;
}

fs::path original_package_path(const fs::path& root, std::string_view asset_id) {
  if (!catalogue::is_valid_id(asset_id)) return {};
  auto folder = catalogue::locate_package(root, asset_id);
  return (folder ? *folder : catalogue::default_package_dir(root, asset_id)) / kOriginalPackageFile;
}

tl::expected<std::string, std::string> seal_original(const platform::CredentialStore& store, const fs::path& folder,
                                                     std::string_view asset_id, const fs::path& source_path,
                                                     const std::string& mime, const std::string& file_name,
                                                     std::string_view expected_sha256) {
  if (!catalogue::is_valid_id(asset_id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  auto created = create_folders(folder);
  if (!created) return tl::make_unexpected(created.error());

  const fs::path package_path = folder / kOriginalPackageFile;
  const fs::path key_path = folder / kOriginalKeyFile;
  auto written = kvxproof::write_proof_package(source_path, package_path,
                                               kvxproof::new_package_options(mime, file_name, "", file_name));
  if (!written) return tl::make_unexpected(kOriginalNotSealedPrefix + written.error());
  if (written->media_sha256 != catalogue::ascii_lower(expected_sha256)) {
    remove_quietly(package_path);
    return tl::make_unexpected(std::string(kOriginalNoLongerMatches));
  }

  auto key_written = seal_original_key(store, folder, written->unlock_key);
  if (!key_written) return tl::make_unexpected(key_written.error());
  // Only a key that opens again and opens the package proves the original can be recovered.
  auto read_back = open_original_key(store, folder);
  if (!read_back) return tl::make_unexpected(read_back.error());
  if (*read_back != written->unlock_key) {
    remove_quietly(package_path);
    remove_quietly(key_path);
    return tl::make_unexpected(std::string(kOriginalKeyNotOpened));
  }
  auto checked = kvxproof::open_proof_package_checked(package_path, *read_back);
  if (!checked) {
    remove_quietly(package_path);
    remove_quietly(key_path);
    return tl::make_unexpected(checked.error());
  }
  return std::move(written->unlock_key);
}

tl::expected<void, std::string> seal_original_key(const platform::CredentialStore& store, const fs::path& folder,
                                                  std::string_view unlock_key) {
  auto created = create_folders(folder);
  if (!created) return tl::make_unexpected(created.error());
  auto wrap_key = original_wrap_key(store);
  if (!wrap_key) return tl::make_unexpected(wrap_key.error());
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  std::optional<Bytes> sealed;
  if (kvxproof::fill_random(nonce)) sealed = aes_gcm_seal(*wrap_key, nonce, kvxproof::as_bytes(unlock_key));
  OPENSSL_cleanse(wrap_key->data(), wrap_key->size());
  if (!sealed) return tl::make_unexpected(std::string(kOriginalNotSealed));

  std::string file(kOriginalKeyMagic);
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return catalogue::write_file_atomic(folder / kOriginalKeyFile, file);
}

tl::expected<void, std::string> seal_original_key_for_asset(const platform::CredentialStore& store,
                                                            const fs::path& root, std::string_view asset_id,
                                                            std::string_view unlock_key) {
  if (!catalogue::is_valid_id(asset_id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  auto folder = catalogue::locate_package(root, asset_id);
  if (!folder) return tl::make_unexpected(folder.error());
  return seal_original_key(store, *folder, unlock_key);
}

tl::expected<std::string, std::string> open_original_key(const platform::CredentialStore& store,
                                                         const fs::path& folder) {
  auto content = read_regular_file(folder / kOriginalKeyFile);
  if (!content) return tl::make_unexpected(std::string(kOriginalNotInArchive));
  const std::string_view file = *content;
  if (file.size() < kKeyFileHeaderSize || file.substr(0, kOriginalKeyMagic.size()) != kOriginalKeyMagic) {
    return tl::make_unexpected(std::string(kOriginalKeyNotOpened));
  }
  auto wrap_key = original_wrap_key(store);
  if (!wrap_key) return tl::make_unexpected(wrap_key.error());
  const auto bytes = kvxproof::as_bytes(file);
  auto plain = aes_gcm_open(*wrap_key, bytes.subspan(kOriginalKeyMagic.size(), kGcmNonceSize),
                            bytes.subspan(kKeyFileHeaderSize));
  OPENSSL_cleanse(wrap_key->data(), wrap_key->size());
  if (!plain) return tl::make_unexpected(std::string(kOriginalKeyNotOpened));
  std::string unlock_key(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!catalogue::is_valid_utf8(unlock_key)) return tl::make_unexpected(std::string(kOriginalKeyNotOpened));
  return unlock_key;
}

tl::expected<std::string, std::string> open_original_key_for_asset(const platform::CredentialStore& store,
                                                                   const fs::path& root, std::string_view asset_id) {
  if (!catalogue::is_valid_id(asset_id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  auto folder = catalogue::locate_package(root, asset_id);
  if (!folder) return tl::make_unexpected(folder.error());
  return open_original_key(store, *folder);
}

tl::expected<void, std::string> verify_moved_original(const platform::CredentialStore& store, const fs::path& folder,
                                                      std::string_view expected_sha256) {
  const fs::path package_path = folder / kOriginalPackageFile;
  if (!is_plain_file(package_path)) return {};
  auto unlock_key = open_original_key(store, folder);
  if (!unlock_key) return tl::make_unexpected(unlock_key.error());
  auto file = open_regular_file(package_path);
  if (!file) return tl::make_unexpected(file.error());
  auto opened = kvxproof::open_proof_package(
      kvxproof::buffered_source(kvxproof::fd_source(file->get()), kHashBufferBytes), *unlock_key);
  if (!opened) return tl::make_unexpected(kMovedOriginalFailedPrefix + kvxproof::proof_error_message(opened.error()));
  if (opened->media_sha256 != catalogue::ascii_lower(expected_sha256)) {
    return tl::make_unexpected(std::string(kMovedOriginalNoLongerMatches));
  }
  return {};
}

tl::expected<bool, std::string> migrate_plain_original(const platform::CredentialStore& store, const fs::path& root,
                                                       const catalogue::Asset& asset) {
  if (!catalogue::is_valid_id(asset.id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  auto folder = catalogue::locate_package(root, asset.id);
  if (!folder) return tl::make_unexpected(folder.error());
  const fs::path package_path = *folder / kOriginalPackageFile;
  const fs::path key_path = *folder / kOriginalKeyFile;
  const fs::path media_folder = *folder / kLegacyMediaFolder;
  const fs::path plain_copy = media_folder / single_file_name(asset.filename);

  bool replace_sealed = false;
  if (is_plain_file(package_path) && is_plain_file(key_path)) {
    if (!is_plain_file(plain_copy)) return false;
    auto unlock_key = open_original_key(store, *folder);
    if (unlock_key && kvxproof::open_proof_package_checked(package_path, *unlock_key)) {
      // The sealed original works, so the plain copy is only a leftover.
      remove_quietly(plain_copy);
      return false;
    }
    replace_sealed = true;
  }
  if (!is_plain_file(plain_copy)) return false;

  auto digest = sha256_file(plain_copy);
  if (!digest) return tl::make_unexpected(digest.error());
  if (digest->sha256 != catalogue::ascii_lower(asset.sha256)) return tl::make_unexpected(std::string(kOriginalNoLongerMatches));
  if (replace_sealed) {
    remove_quietly(package_path);
    remove_quietly(key_path);
  }
  auto sealed = seal_original(store, *folder, asset.id, plain_copy, asset.mime_type, asset.filename, asset.sha256);
  if (!sealed) return tl::make_unexpected(sealed.error());
  OPENSSL_cleanse(sealed->data(), sealed->size());

  remove_quietly(plain_copy);
  std::error_code error;
  if (fs::is_empty(media_folder, error) && !error) fs::remove(media_folder, error);
  return true;
}

tl::expected<bool, std::string> verify_original_locked(const platform::CredentialStore& store, const fs::path& root,
                                                       const catalogue::Asset& asset) {
  std::scoped_lock lock(SEAL_LOCK);
  return migrate_plain_original(store, root, asset);
}

tl::expected<OpenedPackage, std::string> extract_original_to(const platform::CredentialStore& store,
                                                             const fs::path& root, std::string_view asset_id,
                                                             const fs::path& destination) {
  const fs::path package_path = original_package_path(root, asset_id);
  if (!is_plain_file(package_path)) return tl::make_unexpected(std::string(kOriginalNotInArchive));
  auto unlock_key = open_original_key_for_asset(store, root, asset_id);
  if (!unlock_key) return tl::make_unexpected(unlock_key.error());
  auto extracted = extract_to([&] { return open_regular_file(package_path); }, *unlock_key, destination);
  OPENSSL_cleanse(unlock_key->data(), unlock_key->size());
  return extracted;
}

tl::expected<OpenedPackage, std::string> extract_media_to(FileHandle package_file, std::string_view unlock_key,
                                                          const fs::path& destination) {
  return extract_to([&]() -> tl::expected<FileHandle, std::string> { return std::move(package_file); }, unlock_key,
                    destination);
}

tl::expected<fs::path, std::string> verified_original_copy(const platform::CredentialStore& store,
                                                           const fs::path& root, const catalogue::Asset& asset) {
  if (!catalogue::is_valid_id(asset.id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  const fs::path preview_root = root / kPreviewFolder;
  const fs::path folder = preview_root / asset.id;
  const fs::path copy = folder / single_file_name(asset.filename);
  auto held = preview_locks().lock(copy.string());

  // A plain copy of the media is no one else's business: both folders are private.
  auto made = make_private_folder(preview_root);
  if (made) made = make_private_folder(folder);
  if (!made) return tl::make_unexpected(made.error());

  if (is_plain_file(copy)) {
    auto digest = sha256_file(copy);
    if (digest && digest->sha256 == asset.sha256 && digest->byte_count == asset.byte_size) return copy;
    remove_quietly(copy);
  }
  auto extracted = extract_original_to(store, root, asset.id, copy);
  if (!extracted) return tl::make_unexpected(extracted.error());
  if (extracted->media_sha256 != catalogue::ascii_lower(asset.sha256)) {
    remove_quietly(copy);
    return tl::make_unexpected(std::string(kOriginalNoLongerMatches));
  }
  return copy;
}

}  // namespace kv::vault
