/*
 * Keeps an original as two files in its package folder: a package written under a freshly
 * generated key, and a key file holding that package's unlock key encrypted with a wrap key
 * obtained through the credential store. Sealing runs in a fixed order: folder and key, package,
 * key file with a read-back, then a reopening that compares the media digest. Reading opens the
 * key file first, then streams the unlocked media into an atomic file. Migration turns a legacy
 * plain copy into the pair and deletes the plain copy last. The state shared between threads here
 * is the set of busy preview copies; sealing and migration take no lock themselves.
 */
#include "vault/original.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <set>
#include <vector>

#include <openssl/crypto.h>

#include "catalogue/store.h"
#include "catalogue/text.h"
#include "kvxproof/crypto.h"
#include "kvxproof/stream.h"
#include "kvxproof/writer.h"
#include "platform/files.h"
#include "platform/file_names.h"
#include "platform/os_error.h"
#include "vault/aes_gcm.h"
#include "vault/credentials.h"

namespace kv::vault {
namespace {

namespace fs = std::filesystem;
using kvxproof::OpenedPackage;
using platform::Beneath;
using platform::FileHandle;

// The 4 has to equal the length of kOriginalKeyMagic: open_original_key takes the nonce from right
// after the magic and the encrypted key from this offset, so a longer magic without a change here
// would shift the two against each other.
constexpr std::size_t kKeyFileHeaderSize = 4 + kGcmNonceSize;  // magic, nonce

// Drops the result because it is used for cleanup, where the caller already has an outcome of its
// own to report.
void remove_quietly(const Beneath& place) { (void)platform::remove_file(place); }

// Whether a legacy plain copy is there: false when nothing has its name, the system's text when
// something refuses to open as a plain file below the package folder (a link on the way, a FIFO).
tl::expected<bool, std::string> plain_copy_present(const Beneath& copy) {
  // The open reports text rather than an error number, so absence is recognised by comparing with
  // the text for ENOENT. Any other text goes back as an error, which keeps a copy that is there
  // but refused from being taken for one that is absent.
  auto file = platform::open_regular_file(copy);
  if (file) return true;
  if (file.error() == platform::os_error_text(ENOENT)) return false;
  return tl::make_unexpected(file.error());
}

using PackageOpener = std::function<tl::expected<FileHandle, std::string>()>;

// `keys`, when given, supplies the package key; otherwise it is derived from the unlock key.
tl::expected<OpenedPackage, std::string> extract_to(const PackageOpener& open_package, std::string_view unlock_key,
                                                    const Beneath& destination, kvxproof::DerivedKeys* keys = nullptr) {
  // The output is created before the package is opened, so a destination that cannot be written
  // ends the call before anything is decrypted. The media goes into the partial file, and commit
  // runs only after read_package has accepted the whole package.
  auto out = platform::AtomicFile::create(destination, platform::AtomicFile::Style::partial);
  if (!out) return tl::make_unexpected(out.error());
  // Called once per extraction; openers that move a handle out depend on that.
  auto package = open_package();
  if (!package) return tl::make_unexpected(package.error());
  auto opened = keys ? kvxproof::read_package(package->get(), *keys, unlock_key, kvxproof::fd_sink(out->fd()))
                     : kvxproof::read_package(package->get(), unlock_key, kvxproof::fd_sink(out->fd()));
  package->reset();
  if (!opened) return tl::make_unexpected(kvxproof::proof_error_message(opened.error()));
  if (auto committed = out->commit(); !committed) return tl::make_unexpected(committed.error());
  return std::move(*opened);
}

// Opens the sealed original of `folder` and checks every chunk with the key the seal derived.
tl::expected<OpenedPackage, std::string> open_sealed_with_key(const Beneath& folder, const kvxproof::PackageKey& key) {
  auto file = platform::open_regular_file(folder / catalogue::kOriginalPackageFile);
  if (!file) return tl::make_unexpected(file.error());
  // No sink is given, so the media is not written anywhere; what counts is that the reading
  // succeeds and the media_sha256 it yields, which check_sealed compares.
  auto opened = kvxproof::open_proof_package_with_key(
      kvxproof::buffered_source(kvxproof::fd_source(file->get()), kHashBufferBytes), key);
  if (!opened) return tl::make_unexpected(kvxproof::proof_error_message(opened.error()));
  return std::move(*opened);
}

// open_sealed_with_key proving the media is exactly `measured`, segment by segment on several
// threads where the measurement allows.
tl::expected<OpenedPackage, std::string> open_sealed_as_measured(const Beneath& folder, const kvxproof::PackageKey& key,
                                                                 const kvxproof::KnownMedia& measured) {
  auto file = platform::open_regular_file(folder / catalogue::kOriginalPackageFile);
  if (!file) return tl::make_unexpected(file.error());
  auto opened = kvxproof::open_measured_package(file->get(), key, measured);
  if (!opened) return tl::make_unexpected(kvxproof::proof_error_message(opened.error()));
  return std::move(*opened);
}

// Opens the sealed original of `folder` and checks every chunk with `unlock_key`.
tl::expected<OpenedPackage, std::string> open_sealed(const Beneath& folder, std::string_view unlock_key) {
  auto file = platform::open_regular_file(folder / catalogue::kOriginalPackageFile);
  if (!file) return tl::make_unexpected(file.error());
  // The empty sink means the media is checked but not kept. migrate_plain_original uses only
  // whether this succeeds.
  auto opened = kvxproof::read_package(file->get(), unlock_key, {});
  if (!opened) return tl::make_unexpected(kvxproof::proof_error_message(opened.error()));
  return std::move(*opened);
}

// A sealed original's write as every seal sets it up: its package folder opened (created when
// missing), one package key derived for both the write and the check, and the writer's options.
struct OriginalWrite {
  // Has to stay open for as long as package_path is used, since that path leads through this
  // descriptor.
  FileHandle folder;
  // Holds the unlock key that the seal functions finally move out to their caller, so it must stay
  // intact until the key file is written and the package checked.
  kvxproof::PackageKey key;
  kvxproof::PackageOptions options;
  fs::path package_path;  // through the folder's own descriptor, so the writer stays inside it
};

tl::expected<OriginalWrite, std::string> prepare_original_write(const Beneath& folder, std::string_view asset_id,
                                                                const std::string& mime, const std::string& file_name) {
  // The identifier is checked first because the next step may create the folder.
  if (!catalogue::is_valid_id(asset_id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  auto opened_folder = platform::open_folder(folder, true);
  if (!opened_folder) return tl::make_unexpected(opened_folder.error());
  auto key = kvxproof::generate_package_key();
  if (!key) return tl::make_unexpected(kOriginalNotSealedPrefix + key.error());
  OriginalWrite write{std::move(*opened_folder), std::move(*key),
                      kvxproof::new_package_options(mime, file_name, "", file_name), {}};
  // Gives the writer the same key the check uses later; keep_original_key also stores the unlock
  // key from this one, so all three must agree.
  write.options.package_key = write.key;
  // Taken from write.folder and not from opened_folder, which was emptied by the move above.
  write.package_path = platform::descriptor_path(write.folder) / catalogue::kOriginalPackageFile;
  return write;
}

// Writes the package of `source_path`. When the seal's digest is the writer's first reading (or the
// caller's measurement it took in place of one), a change before the second reading means the
// original no longer matches its seal.
tl::expected<kvxproof::WrittenPackage, std::string> write_original(const OriginalWrite& write,
                                                                   const fs::path& source_path,
                                                                   bool digest_from_first_reading) {
  auto written = kvxproof::write_proof_package(source_path, write.package_path, write.options);
  if (written) {
    // The caller holds the key in `write`; this copy is not needed.
    OPENSSL_cleanse(written->unlock_key.data(), written->unlock_key.size());
    return written;
  }
  // Only this one error is translated, and only when the first reading stands for the seal. A
  // seal_original call without a measurement passes false, so there the same change is reported as
  // kOriginalNotSealedPrefix followed by the writer's text.
  if (digest_from_first_reading && written.error() == kvxproof::kOriginalChanged) {
    return tl::make_unexpected(std::string(kOriginalNoLongerMatches));
  }
  return tl::make_unexpected(kOriginalNotSealedPrefix + written.error());
}

// Writes original.key for `unlock_key`. Only a key that opens again to the same unlock key proves
// the original can be recovered.
tl::expected<void, std::string> keep_original_key(const platform::CredentialStore& store, const Beneath& folder,
                                                  const std::string& unlock_key) {
  auto key_written = seal_original_key(store, folder, unlock_key);
  if (!key_written) return tl::make_unexpected(key_written.error());
  auto read_back = open_original_key(store, folder);
  if (!read_back) return tl::make_unexpected(read_back.error());
  // Compared before the cleanse, which overwrites the text read back; the cleanse comes before the
  // return so that both outcomes clear it.
  const bool same_key = *read_back == unlock_key;
  OPENSSL_cleanse(read_back->data(), read_back->size());
  if (!same_key) return tl::make_unexpected(std::string(kOriginalKeyNotOpened));
  return {};
}

// Proves the written package opens with `key` to exactly the media of `expected_sha256`. A
// measurement of that very digest lets each segment be held against it on several threads; without
// one the media is hashed whole.
tl::expected<void, std::string> check_sealed(const Beneath& folder, const kvxproof::PackageKey& key,
                                             const std::string& expected_sha256,
                                             const std::optional<kvxproof::KnownMedia>& measured) {
  // The digests are compared as exact text, so expected_sha256 must be in lower case.
  // seal_original lowers it beforehand, and seal_new_original passes the digest the writer itself
  // reported.
  const bool as_measured = measured && measured->sha256_hex == expected_sha256;
  auto checked = as_measured ? open_sealed_as_measured(folder, key, *measured) : open_sealed_with_key(folder, key);
  if (!checked) return tl::make_unexpected(checked.error());
  // Needed even though the package opened: opening proves that the chunks belong to the key, while
  // this proves that they are the media the seal names.
  if (checked->media_sha256 != expected_sha256) return tl::make_unexpected(std::string(kOriginalNoLongerMatches));
  return {};
}

// After the write: the key file, then the check. A seal that fails either leaves neither file.
tl::expected<void, std::string> keep_checked_original(const platform::CredentialStore& store, const Beneath& folder,
                                                      const kvxproof::PackageKey& key,
                                                      const std::string& expected_sha256,
                                                      const std::optional<kvxproof::KnownMedia>& measured) {
  // When the key file fails, its error is carried into `checked` and the package is not read at
  // all. The removal then covers both cases: a package without a working key could not be
  // recovered, and a key without a good package opens nothing.
  auto kept = keep_original_key(store, folder, key.unlock_key);
  auto checked = kept ? check_sealed(folder, key, expected_sha256, measured) : kept;
  if (!checked) remove_sealed_original(folder);
  return checked;
}

// Keeps two preview copies of one asset from working on the same file at once.
class KeyedLocks {
 public:
  class Guard {
   public:
    // Only records the key; lock() has already put it into busy_. Creating a guard in another way
    // would release a key that was never taken, or that someone else holds.
    Guard(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      {
        std::scoped_lock lock(owner_.mutex_);
        owner_.busy_.erase(key_);
      }
      // Wakes every waiter because waiters for different keys share one condition variable. With
      // notify_one the wake-up could go to a thread waiting for another key, which would sleep
      // again while the right one is never told.
      owner_.released_.notify_all();
    }

   private:
    KeyedLocks& owner_;
    std::string key_;
  };

  // Waits until no one else holds `key`, then holds it for the guard's lifetime.
  [[nodiscard]] Guard lock(std::string key) {
    std::unique_lock lock(mutex_);
    // Tested again after each wake-up, so a waiter whose key is still held, or was taken by a
    // faster thread, goes back to waiting. The mutex is held from a successful test through the
    // insert, so two threads cannot both find the key free.
    released_.wait(lock, [&] { return !busy_.contains(key); });
    busy_.insert(key);
    // Guard can be neither copied nor moved, so it has to be built directly in the return
    // statement; a named local guard would not compile. The insert above comes first because the
    // key is moved away here.
    return Guard(*this, std::move(key));
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  // Keys held at this moment, guarded by mutex_. An entry lives exactly as long as its Guard, so
  // the set does not grow with the number of assets seen.
  std::set<std::string> busy_;
};

// A function-local static is initialised once even when several threads arrive together, so all
// callers in the process share the same locks.
KeyedLocks& preview_locks() {
  static KeyedLocks locks;
  return locks;
}

// Marks a preview folder as the program's when nothing of the user's can be in it: it holds nothing
// yet, or only the copy and its text page (as an older version left them).
void mark_if_only_ours(const Beneath& folder, const std::string& copy_name) {
  auto names = platform::list_folder(folder);
  if (!names) return;
  const std::string page_name = text_page_name(copy_name);
  // all_of is true for an empty list, which covers the folder that holds nothing yet. For the copy
  // clip.mp4, a folder with clip.mp4 and its text page is marked; one more file such as notes.txt
  // leaves the folder unmarked.
  const bool ours = std::all_of(names->begin(), names->end(),
                                [&](const std::string& name) { return name == copy_name || name == page_name; });
  if (ours && !platform::exists(folder / catalogue::kPreviewFolderMark)) {
    (void)platform::write_file_atomic(folder / catalogue::kPreviewFolderMark, std::string_view());
  }
}

}  // namespace

// Only the last extension is dropped: clip.mp4 gives the stem clip, and a.tar.gz gives a.tar,
// before .html is added within the length limit.
std::string text_page_name(const std::string& copy_name) {
  return platform::name_within_limit("", fs::path(copy_name).stem().native(), ".html");
}

// Turns a stored file name into one path component: a/b\c.jpg becomes a_b_c.jpg and ../x becomes
// .._x before the final derivation. Names made only of dots are tested after the replacement, so
// "", "." and ".." become "file". Migration finds legacy copies and previews find cached ones
// through this same function, so a change in its result would make existing copies go unfound.
std::string single_file_name(const std::string& file_name) {
  std::string name = file_name;
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }, '_');
  if (name.empty() || name == "." || name == "..") return "file";
  return platform::derived_file_name("", name);
}

// Seals a file whose digest is already recorded and returns the unlock key, which the caller
// should wipe when done. On success both files exist and have been proved to open to
// `expected_sha256`; a failure after the package was written removes what was written.
tl::expected<std::string, std::string> seal_original(const platform::CredentialStore& store, const Beneath& folder,
                                                     std::string_view asset_id, const fs::path& source_path,
                                                     const std::string& mime, const std::string& file_name,
                                                     std::string_view expected_sha256,
                                                     const std::optional<kvxproof::KnownMedia>& measured,
                                                     const std::function<void()>& written_hook) {
  auto write = prepare_original_write(folder, asset_id, mime, file_name);
  if (!write) return tl::make_unexpected(write.error());
  const std::string expected = catalogue::ascii_lower(expected_sha256);
  // The caller hashed the file already: the writer takes that as its first reading.
  if (measured) write->options.known_media = measured;
  // With a measurement, the writer takes the caller's digest as its first reading, so a file
  // changed since then is reported as no longer matching its seal.
  auto written = write_original(*write, source_path, measured.has_value());
  if (!written) return tl::make_unexpected(written.error());
  // Without a measurement this is where a file that differs from the seal is caught. Only the
  // package is removed, because this call has not written the key file yet.
  if (written->media_sha256 != expected) {
    remove_quietly(folder / catalogue::kOriginalPackageFile);
    return tl::make_unexpected(std::string(kOriginalNoLongerMatches));
  }
  (void)platform::flush(write->folder);
  // Runs while the package is in place but its key file is not yet written. An empty function is
  // skipped.
  if (written_hook) written_hook();
  if (auto kept = keep_checked_original(store, folder, write->key, expected, measured); !kept) {
    return tl::make_unexpected(kept.error());
  }
  return std::move(write->key.unlock_key);
}

// Seals a file that has no recorded digest yet. There is no comparison with an earlier value: the
// digest and length of what was written become the seal, and the reopened package is held against
// them.
tl::expected<NewOriginal, std::string> seal_new_original(const platform::CredentialStore& store, const Beneath& folder,
                                                         std::string_view asset_id, const fs::path& source_path,
                                                         const std::string& mime, const std::string& file_name,
                                                         const std::function<void()>& written_hook) {
  auto write = prepare_original_write(folder, asset_id, mime, file_name);
  if (!write) return tl::make_unexpected(write.error());
  // The writer's first reading is the seal's digest: a second reading that differs breaks the seal.
  auto written = write_original(*write, source_path, true);
  if (!written) return tl::make_unexpected(written.error());
  (void)platform::flush(write->folder);
  if (written_hook) written_hook();
  auto kept = keep_checked_original(store, folder, write->key, written->media_sha256, written->measured);
  if (!kept) return tl::make_unexpected(kept.error());
  // The length and digest come from the writer rather than from another look at the source, so the
  // caller records exactly the bytes that were sealed.
  return NewOriginal{std::move(write->key.unlock_key), FileDigest{written->media_sha256, written->media_len}};
}

// The removals are independent and ignore failure, so this also suits a folder where only one of
// the files, or neither, exists.
void remove_sealed_original(const Beneath& folder) {
  remove_quietly(folder / catalogue::kOriginalPackageFile);
  remove_quietly(folder / catalogue::kOriginalKeyFile);
}

// The result can be passed to seal_original as `measured`, which spares the writer its first
// reading of the same file.
tl::expected<kvxproof::KnownMedia, std::string> measure_original(const fs::path& path) {
  auto file = platform::open_regular_file(path);
  if (!file) return tl::make_unexpected(file.error());
  return kvxproof::measure_media(file->get());
}

tl::expected<void, std::string> seal_original_key(const platform::CredentialStore& store, const Beneath& folder,
                                                  std::string_view unlock_key) {
  auto wrap_key = original_wrap_key(store);
  if (!wrap_key) return tl::make_unexpected(wrap_key.error());
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  std::optional<Bytes> sealed;
  // A GCM nonce must not repeat under one key, so each call draws a new random one. If the random
  // source fails, `sealed` stays empty and the call ends with an error instead of encrypting with
  // a nonce that was never filled.
  if (kvxproof::fill_random(nonce)) sealed = aes_gcm_seal(*wrap_key, nonce, kvxproof::as_bytes(unlock_key));
  // Cleared before the result is examined, so the failing path does not leave the wrap key in
  // memory either.
  OPENSSL_cleanse(wrap_key->data(), wrap_key->size());
  if (!sealed) return tl::make_unexpected(std::string(kOriginalNotSealed));

  // Layout: the magic, the nonce in the clear, then the encrypted unlock key. open_original_key
  // cuts the file at the same offsets, so both functions must change together.
  std::string file(kOriginalKeyMagic);
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return platform::write_file_atomic(folder / catalogue::kOriginalKeyFile, file);
}

tl::expected<void, std::string> seal_original_key_for_asset(const platform::CredentialStore& store,
                                                            const catalogue::Root& root, std::string_view asset_id,
                                                            std::string_view unlock_key) {
  auto folder = catalogue::locate_package(root, asset_id);
  if (!folder) return tl::make_unexpected(folder.error());
  return seal_original_key(store, *folder, unlock_key);
}

tl::expected<std::string, std::string> open_original_key(const platform::CredentialStore& store,
                                                         const Beneath& folder) {
  auto content = platform::read_regular_file(folder / catalogue::kOriginalKeyFile);
  // Every read failure is reported as the original not being in the Archive; a file that can be
  // read but not used gives kOriginalKeyNotOpened instead.
  if (!content) return tl::make_unexpected(std::string(kOriginalNotInArchive));
  const std::string_view file = *content;
  // The length is tested first because the subspans below need at least the magic and the nonce. A
  // file of 3 bytes stops here, before the wrap key is asked for.
  if (file.size() < kKeyFileHeaderSize || file.substr(0, kOriginalKeyMagic.size()) != kOriginalKeyMagic) {
    return tl::make_unexpected(std::string(kOriginalKeyNotOpened));
  }
  auto wrap_key = original_wrap_key(store);
  if (!wrap_key) return tl::make_unexpected(wrap_key.error());
  const auto bytes = kvxproof::as_bytes(file);
  auto plain = aes_gcm_open(*wrap_key, bytes.subspan(kOriginalKeyMagic.size(), kGcmNonceSize),
                            bytes.subspan(kKeyFileHeaderSize));
  OPENSSL_cleanse(wrap_key->data(), wrap_key->size());
  // GCM authenticates what it decrypts, so a changed byte in the file and a wrap key other than
  // the one used for sealing both end here.
  if (!plain) return tl::make_unexpected(std::string(kOriginalKeyNotOpened));
  // The key is copied into a string and the decrypted buffer cleared; wiping the returned string
  // is up to the caller.
  std::string unlock_key(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!catalogue::is_valid_utf8(unlock_key)) return tl::make_unexpected(std::string(kOriginalKeyNotOpened));
  return unlock_key;
}

tl::expected<std::string, std::string> open_original_key_for_asset(const platform::CredentialStore& store,
                                                                   const catalogue::Root& root,
                                                                   std::string_view asset_id) {
  auto folder = catalogue::locate_package(root, asset_id);
  if (!folder) return tl::make_unexpected(folder.error());
  return open_original_key(store, *folder);
}

std::size_t proof_group_size(std::size_t count, unsigned workers) {
  // With no more packages than workers, each package can have a worker to itself, so groups hold
  // one. Beyond that, a group is as large as the number of key derivations run side by side. For 4
  // workers, 3 packages give 1 and 10 give pbkdf2_lanes_here(); 0 workers count as 1.
  return count <= std::max(workers, 1U) ? 1 : kvxproof::pbkdf2_lanes_here();
}

tl::expected<void, std::string> verify_moved_original(const platform::CredentialStore& store, const Beneath& folder,
                                                      std::string_view expected_sha256) {
  const MovedOriginal one[] = {{folder, expected_sha256}};
  // front() is valid because the batch function returns one result for each original given.
  return std::move(verify_moved_originals(store, one).front());
}

std::vector<tl::expected<void, std::string>> verify_moved_originals(const platform::CredentialStore& store,
                                                                    std::span<const MovedOriginal> originals) {
  // A default-constructed result is a success, so the code below only writes failures. An original
  // skipped for having no sealed package therefore counts as verified.
  std::vector<tl::expected<void, std::string>> results(originals.size());
  // The sealed originals to read, each with its file and key; the places of their results.
  std::vector<FileHandle> files;
  std::vector<std::string> unlock_keys;
  // Grows in step with files and unlock_keys, so one index p serves all three. If original 1 of 0,
  // 1, 2 is skipped, places is {0, 2} and the second verified package reports to results[2].
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const Beneath& folder = originals[i].folder;
    if (!platform::is_regular_file(folder / catalogue::kOriginalPackageFile)) continue;
    auto unlock_key = open_original_key(store, folder);
    if (!unlock_key) {
      results[i] = tl::make_unexpected(unlock_key.error());
      continue;
    }
    auto file = platform::open_regular_file(folder / catalogue::kOriginalPackageFile);
    if (!file) {
      // This key does not reach unlock_keys, so the clearing loop further down would miss it.
      OPENSSL_cleanse(unlock_key->data(), unlock_key->size());
      results[i] = tl::make_unexpected(kMovedOriginalFailedPrefix + file.error());
      continue;
    }
    files.push_back(std::move(*file));
    unlock_keys.push_back(std::move(*unlock_key));
    places.push_back(i);
  }
  std::vector<kvxproof::PackageToVerify> packages;
  // Filled only once files and unlock_keys have stopped growing, so an entry that refers to one of
  // the strings is not left dangling by a reallocation.
  for (std::size_t p = 0; p < files.size(); ++p) packages.push_back({files[p].get(), unlock_keys[p]});
  auto opened = kvxproof::verify_packages(packages);
  // Has to wait until verify_packages returns, since the packages are opened with these keys.
  for (std::string& unlock_key : unlock_keys) OPENSSL_cleanse(unlock_key.data(), unlock_key.size());
  for (std::size_t p = 0; p < places.size(); ++p) {
    const MovedOriginal& original = originals[places[p]];
    if (!opened[p]) {
      results[places[p]] = tl::make_unexpected(kMovedOriginalFailedPrefix + kvxproof::proof_error_message(opened[p].error()));
    } else if (opened[p]->media_sha256 != catalogue::ascii_lower(original.expected_sha256)) {
      results[places[p]] = tl::make_unexpected(std::string(kMovedOriginalNoLongerMatches));
    }
  }
  return results;
}

// Returns true when the plain copy was sealed, and false when there was none or a working sealed
// original made it superfluous. The plain copy is deleted only after one of the two is known to
// open, so an error leaves it in place.
tl::expected<bool, std::string> migrate_plain_original(const platform::CredentialStore& store, const Beneath& folder,
                                                       const catalogue::Asset& asset) {
  if (!catalogue::is_valid_id(asset.id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  const Beneath package_file = folder / catalogue::kOriginalPackageFile;
  const Beneath key_file = folder / catalogue::kOriginalKeyFile;
  const Beneath media_folder = folder / catalogue::kLegacyMediaFolder;
  const Beneath plain_copy = media_folder / single_file_name(asset.filename);

  auto present = plain_copy_present(plain_copy);
  // Passes on either the error or the false, both of which already mean what this function's
  // result means.
  if (!present || !*present) return present;
  bool replace_sealed = false;
  if (platform::is_regular_file(package_file) && platform::is_regular_file(key_file)) {
    auto unlock_key = open_original_key(store, folder);
    if (unlock_key && open_sealed(folder, *unlock_key)) {
      // The sealed original works, so the plain copy is only a leftover.
      remove_quietly(plain_copy);
      return false;
    }
    // Both files exist but do not open together. They are only noted for removal here, because the
    // plain copy has not yet been shown to be a valid replacement.
    replace_sealed = true;
  }
  // Read below the package folder: a link at media/ or at the copy is never followed. The writer
  // reaches the copy through the descriptor of the folder opened here, and hashes it again itself.
  auto opened_media = platform::open_folder(media_folder);
  if (!opened_media) return tl::make_unexpected(opened_media.error());
  auto copy = platform::open_regular_file(plain_copy);
  if (!copy) return tl::make_unexpected(copy.error());
  auto measured = kvxproof::measure_media(copy->get());
  if (!measured) return tl::make_unexpected(measured.error());
  // Comes before the removal below: a plain copy that does not match the seal must not cost the
  // folder its sealed files, even ones that failed to open.
  if (measured->sha256_hex != catalogue::ascii_lower(asset.sha256)) {
    return tl::make_unexpected(std::string(kOriginalNoLongerMatches));
  }
  if (replace_sealed) remove_sealed_original(folder);
  // Leads through the descriptor in opened_media, which therefore has to stay open until
  // seal_original returns.
  const fs::path source = platform::descriptor_path(*opened_media) / plain_copy.name.filename();
  // The measurement just taken spares a first reading, and a copy that changes between the
  // measurement and the write fails with kOriginalNoLongerMatches.
  auto sealed = seal_original(store, folder, asset.id, source, asset.mime_type, asset.filename, asset.sha256,
                              *measured);
  if (!sealed) return tl::make_unexpected(sealed.error());
  // The key is not needed here: seal_original has stored it in the key file and proved that it can
  // be read back.
  OPENSSL_cleanse(sealed->data(), sealed->size());

  remove_quietly(plain_copy);
  // Removed only when the listing succeeded and is empty, so other files in the media folder stay
  // where they are.
  if (auto left = platform::list_folder(media_folder); left && left->empty()) (void)platform::remove_tree(media_folder);
  return true;
}

tl::expected<bool, std::string> migrate_plain_original(const platform::CredentialStore& store,
                                                       const catalogue::Root& root, const catalogue::Asset& asset) {
  auto folder = catalogue::locate_package(root, asset.id);
  if (!folder) return tl::make_unexpected(folder.error());
  return migrate_plain_original(store, *folder, asset);
}

namespace {

tl::expected<OpenedPackage, std::string> extract_original_from(const platform::CredentialStore& store,
                                                               const Beneath& folder, const Beneath& destination) {
  const Beneath package_file = folder / catalogue::kOriginalPackageFile;
  // Tested up front so that an absent package is reported as the original not being in the
  // Archive, and not as a key error or a system text.
  if (!platform::is_regular_file(package_file)) return tl::make_unexpected(std::string(kOriginalNotInArchive));
  auto unlock_key = open_original_key(store, folder);
  if (!unlock_key) return tl::make_unexpected(unlock_key.error());
  // The opener is a lambda so that the package is opened only after the output file has been
  // created.
  auto extracted = extract_to([&] { return platform::open_regular_file(package_file); }, *unlock_key, destination);
  OPENSSL_cleanse(unlock_key->data(), unlock_key->size());
  return extracted;
}

}  // namespace

tl::expected<OpenedPackage, std::string> extract_original_to(const platform::CredentialStore& store,
                                                             const catalogue::Root& root, std::string_view asset_id,
                                                             const Beneath& destination) {
  // An identifier that names no package folder names no original either.
  auto folder = catalogue::locate_package(root, asset_id);
  if (!folder) return tl::make_unexpected(std::string(kOriginalNotInArchive));
  return extract_original_from(store, *folder, destination);
}

tl::expected<OpenedPackage, std::string> extract_media_to(FileHandle package_file, std::string_view unlock_key,
                                                          const Beneath& destination) {
  // The handle is moved out when the opener runs, so this opener works a single time, which
  // matches the one call in extract_to.
  return extract_to([&]() -> tl::expected<FileHandle, std::string> { return std::move(package_file); }, unlock_key,
                    destination);
}

namespace {

// verified_original_copy, its package folder found by `package_folder()` when a copy has to be made.
template <class FindFolder>
tl::expected<PreviewCopy, std::string> verified_copy(const platform::CredentialStore& store, const catalogue::Root& root,
                                                     const catalogue::Asset& asset, FindFolder package_folder) {
  // The identifier becomes a folder name below the preview folder in the next line, so it has to
  // be checked before any path is built.
  if (!catalogue::is_valid_id(asset.id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  const Beneath folder = root.beneath(catalogue::kPreviewFolder) / asset.id;
  const std::string copy_name = single_file_name(asset.filename);
  const Beneath copy = folder / copy_name;
  // Held until the function returns. A second request for the same copy waits here, then finds the
  // finished file and returns it after checking its digest, instead of extracting over it.
  auto busy = preview_locks().lock(copy.full().string());

  // A plain copy of the media is no one else's business: both folders are private.
  auto hold = platform::hold_folder(folder);
  if (!hold) return tl::make_unexpected(hold.error());
  mark_if_only_ours(folder, copy_name);
  // Path and hold travel together: every successful return hands out this object, so the caller
  // keeps the folder held for as long as it keeps the copy.
  PreviewCopy made{copy.full(), std::move(*hold)};
  if (auto file = platform::open_regular_file(copy)) {
    auto digest = platform::sha256_fd(file->get());
    // A cached copy is used again only when both digest and size match the asset. One that was
    // edited or cut short is deleted and extracted anew; one that cannot be opened goes straight
    // to extraction.
    if (digest && digest->sha256 == catalogue::ascii_lower(asset.sha256) && digest->byte_count == asset.byte_size) return made;
    remove_quietly(copy);
  }
  // An identifier that names no package folder names no original either.
  auto package = package_folder();
  if (!package) return tl::make_unexpected(std::string(kOriginalNotInArchive));
  auto extracted = extract_original_from(store, *package, copy);
  if (!extracted) return tl::make_unexpected(extracted.error());
  // A successful extraction shows that the package is intact under its key, not that it holds this
  // asset's media. The copy already has its final name by now, so a mismatch must delete it.
  if (extracted->media_sha256 != catalogue::ascii_lower(asset.sha256)) {
    remove_quietly(copy);
    return tl::make_unexpected(std::string(kOriginalNoLongerMatches));
  }
  return made;
}

}  // namespace

// For a caller that supplies the derived keys itself. They are used by reference during the call
// and remain the caller's; the unlock key is still passed along to the reader.
tl::expected<OpenedPackage, std::string> extract_media_to(FileHandle package_file, std::string_view unlock_key,
                                                          const Beneath& destination, kvxproof::DerivedKeys& keys) {
  return extract_to([&]() -> tl::expected<FileHandle, std::string> { return std::move(package_file); }, unlock_key,
                    destination, &keys);
}

tl::expected<PreviewCopy, std::string> verified_original_copy(const platform::CredentialStore& store,
                                                              const catalogue::Root& root, const catalogue::Asset& asset) {
  // The lookup runs only when no valid cached copy exists, so a good preview can be served without
  // locating the package folder.
  return verified_copy(store, root, asset, [&] { return catalogue::locate_package(root, asset.id); });
}

tl::expected<PreviewCopy, std::string> verified_original_copy(const platform::CredentialStore& store,
                                                              const catalogue::Root& root, const catalogue::Asset& asset,
                                                              const Beneath& package_folder) {
  // Wraps a folder the caller has already located in a result that cannot fail, so both overloads
  // share the same path through verified_copy.
  return verified_copy(store, root, asset, [&] { return tl::expected<Beneath, std::string>(package_folder); });
}

}  // namespace kv::vault
