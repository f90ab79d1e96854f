#include "vault/listing.h"

#include <fcntl.h>

#include <algorithm>
#include <span>
#include <system_error>

#include "catalogue/store.h"
#include "vault/file_handle.h"
#include "vault/original.h"
#include "vault/welcome_samples.h"

namespace kv::vault {
namespace {

namespace fs = std::filesystem;
using catalogue::Archive;
using catalogue::ArchiveIndex;

void remove_preview_caches(const fs::path& root) {
  std::error_code ignored;
  fs::remove_all(root / kPreviewFolder, ignored);
  fs::remove_all(root / kHiddenPreviewFolder, ignored);
}

// SEAL_LOCK is taken per asset, so a seal waits for at most one migration, not for the whole list.
void migrate_plain_originals(const SealServices& services, const fs::path& root, const ArchiveIndex& index) {
  for (const catalogue::Asset& asset : index.assets) {
    (void)verify_original_locked(services.credential_store, root, asset);
  }
}

// Creates `path` with `bytes` unless something (a file, a link, anything) already has that name.
// A picture that could not be written whole is removed, so that the next listing writes it again.
void write_if_missing(const fs::path& path, std::span<const std::uint8_t> bytes) {
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.is_open()) return;
  const bool complete = write_all(file.get(), bytes) && file.close().has_value();
  if (!complete) remove_quietly(path);
}

// The first Archive named exactly "Welcome" when no asset is in it.
const Archive* empty_welcome_archive(const ArchiveIndex& index) {
  auto welcome = std::find_if(index.archives.begin(), index.archives.end(),
                              [](const Archive& archive) { return archive.name == kWelcomeArchiveName; });
  if (welcome == index.archives.end()) return nullptr;
  const bool used = std::any_of(index.assets.begin(), index.assets.end(),
                                [&](const catalogue::Asset& asset) { return asset.archive_id == welcome->id; });
  return used ? nullptr : &*welcome;
}

}  // namespace

void seed_welcome_sample(const SealServices& services, const fs::path& root) {
  // Loaded inside the lock: a listing that waited here sees the sample the other one just sealed.
  std::scoped_lock lock(WELCOME_LOCK);
  auto index = catalogue::load_index(root);
  if (!index) return;
  const Archive* welcome = empty_welcome_archive(*index);
  if (welcome == nullptr) return;

  const fs::path samples = root / kSamplesFolder;
  if (!create_folders(samples)) return;
  write_if_missing(samples / kWelcomeOriginalFile, welcome_original_jpeg());
  write_if_missing(samples / kWelcomeAlteredFile, welcome_altered_jpeg());
  (void)seal_into_archive(services, root, samples / kWelcomeOriginalFile, welcome->id, PageMeasures{},
                          std::string(kWelcomeSampleOrigin));
}

tl::expected<ArchiveIndex, std::string> list_local_archive_task(const SealServices& services) {
  auto root = catalogue::archive_root();
  if (!root) return tl::make_unexpected(root.error());
  remove_preview_caches(*root);
  auto index = catalogue::load_index(*root);
  if (!index) return tl::make_unexpected(index.error());
  migrate_plain_originals(services, *root, *index);
  seed_welcome_sample(services, *root);
  return catalogue::load_index(*root);
}

}  // namespace kv::vault
