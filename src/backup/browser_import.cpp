/*
 * Imports a backup zip picked in a dialog into the live catalogue. The zip is read whole first:
 * each file entry is inflated and hashed, and only the receipt, the index and the packages keep
 * their bytes. The receipt is then checked against those digests, which gives the set of listed
 * paths the later steps rely on. Only after that are the locks taken, the live index loaded, the
 * assets restored one by one, the records merged and the index written, so a zip refused by these
 * checks leaves the catalogue untouched.
 */
#include "backup/browser_import.h"

#include <zip.h>

#include <map>
#include <memory>
#include <vector>

#include "backup/backup_entry.h"
#include "backup/restore.h"
#include "catalogue/package_move_lock.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "kvxproof/bounded_json.h"
#include "platform/folder_tree.h"
#include "platform/os_error.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using kvxproof::Json;

constexpr std::size_t kMaxReceiptDepth = 256;
// The most one zip_fread call is asked for, 65536 bytes; limits are tested after each such piece,
// so an oversized entry is refused without being inflated to its end.
constexpr std::size_t kZipReadPiece = 64 * 1024;

// zip_discard closes the archive without writing anything back, and frees the source and the
// stream beneath it.
struct DiscardArchive {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct CloseEntry {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ZipArchive = std::unique_ptr<zip_t, DiscardArchive>;

// What the import keeps of one entry: its digest always, its bytes only when the import reads them.
struct ZipEntry {
  std::string sha256;
  // No value means the entry was hashed but not kept; a kept entry of zero bytes holds an empty
  // string instead. Keeping only what the import reads bounds memory, since other entries may be
  // large.
  std::optional<std::string> bytes;
};
using ZipEntries = std::map<std::string, ZipEntry, std::less<>>;

// True for empty text as well, so a caller has to fix the length itself, as is_browser_sample_id
// does with its four-character slices.
bool is_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_folder_entry(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

std::string package_entry_name(std::string_view id) {
  return std::string(catalogue::kAssetsFolderName) + "/" + std::string(id) + "/" + catalogue::kPackageEnvelopeFile;
}

// "assets/<one component>/package.kvw": the entries whose bytes the per-asset steps may ask for.
bool is_package_entry(std::string_view name) {
  const std::string prefix = std::string(catalogue::kAssetsFolderName) + "/";
  const std::string suffix = std::string("/") + catalogue::kPackageEnvelopeFile;
  // The length test rejects names where prefix and suffix share a slash, and keeps the subtraction
  // below from wrapping. For example "assets/package.kvw" has 18 characters and passes both affix
  // tests, but prefix and suffix need 7 + 12 = 19, so there is no component between them.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) return false;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return middle.find('/') == std::string_view::npos;
}

bool keeps_bytes(std::string_view name) {
  return name == kReceiptFileName || name == kBackupIndexFileName || is_package_entry(name);
}

// The zip read through its own duplicate of the descriptor, at most `size` bytes from its start.
tl::expected<ZipArchive, std::string> open_zip(const BrowserBackupFile& zip) {
  platform::ReadStream stream = platform::read_stream_of(zip.file.get());
  if (!stream) return tl::make_unexpected(platform::last_os_error_text());
  zip_error_t error;
  zip_error_init(&error);
  // The size is the one recorded when the file was opened and checked against the limit, so bytes
  // appended to the file later are not read as part of the zip.
  zip_source_t* source = zip_source_filep_create(stream.get(), 0, static_cast<zip_int64_t>(zip.size), &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return tl::make_unexpected(std::string(kNotArchiveBackupFile));
  }
  (void)stream.release();  // closed with the source
  // On success the archive owns the source; on failure the source still belongs to the caller,
  // which is why the failure branch frees it.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);  // closes the stream too
    return tl::make_unexpected(std::string(kNotArchiveBackupFile));
  }
  return ZipArchive(archive);
}

// Reads entry `index` whole, adding what it inflates to `total`; the entry's digest and, when
// wanted, its bytes.
tl::expected<ZipEntry, std::string> read_entry(zip_t* archive, zip_uint64_t index, const std::string& name,
                                               std::uint64_t& total) {
  std::unique_ptr<zip_file_t, CloseEntry> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return tl::make_unexpected(std::string(zip_strerror(archive)));
  const bool keep = keeps_bytes(name);
  ZipEntry read;
  if (keep) read.bytes.emplace();
  kvxproof::Sha256 hasher;
  std::vector<char> buffer(kZipReadPiece);
  std::uint64_t length = 0;
  for (;;) {
    // One byte past the entry's limit tells a full entry from one that is too large.
    const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), kBrowserBackupEntryLimit + 1 - length);
    // The loop refuses an entry once its length passes the limit, so the amount wanted here is at
    // least 1 and a result of 0 can only mean the end. An entry of exactly the limit asks for one
    // more byte and gets 0; one byte longer, and that byte triggers the refusal.
    const zip_int64_t got = zip_fread(entry.get(), buffer.data(), wanted);
    if (got < 0) return tl::make_unexpected(std::string(zip_file_strerror(entry.get())));
    if (got == 0) break;
    length += static_cast<std::uint64_t>(got);
    total += static_cast<std::uint64_t>(got);
    if (length > kBrowserBackupEntryLimit) return tl::make_unexpected(backup_sentence(kBrowserEntryTooLargeFormat, name));
    // The total runs across all entries and counts inflated bytes, so many entries that are each
    // within their own limit are still stopped together.
    if (total > kBrowserBackupTotalLimit) return tl::make_unexpected(std::string(kBackupTooLargeToImport));
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
    if (keep) read.bytes->append(buffer.data(), static_cast<std::size_t>(got));
  }
  read.sha256 = hasher.finish_hex();
  return read;
}

tl::expected<ZipEntries, std::string> read_entries(const BrowserBackupFile& zip) {
  auto archive = open_zip(zip);
  if (!archive) return tl::make_unexpected(archive.error());
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  if (count < 0) return tl::make_unexpected(std::string(kNotArchiveBackupFile));
  if (static_cast<std::uint64_t>(count) > kBrowserBackupMaxEntries) return tl::make_unexpected(std::string(kBackupTooManyEntries));
  ZipEntries entries;
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    // The raw name is taken without character set conversion, because it is later compared byte
    // for byte with the receipt's paths.
    const char* raw_name = zip_get_name(archive->get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return tl::make_unexpected(std::string(zip_strerror(archive->get())));
    const std::string name(raw_name);
    // Folder entries are not hashed or stored, though they do count towards the entry limit above.
    if (is_folder_entry(name)) continue;
    auto entry = read_entry(archive->get(), index, name, total);
    if (!entry) return tl::make_unexpected(entry.error());
    entries[name] = std::move(*entry);  // a later entry of the same name wins
  }
  return entries;
}

// Gives empty text when the item is not an object, the key is absent or the value is not a string,
// so callers need no type checks of their own.
std::string member_text(const Json& item, const char* key) {
  if (!item.is_object()) return {};
  const auto found = item.find(key);
  if (found == item.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The receipt's listed paths, each found among the entries with the digest it lists.
tl::expected<ListedPaths, std::string> check_receipt(const ZipEntries& entries) {
  const auto receipt_entry = entries.find(kReceiptFileName);
  if (receipt_entry == entries.end()) return tl::make_unexpected(std::string(kReceiptMissing));
  auto receipt = kvxproof::parse_bounded_json(*receipt_entry->second.bytes, kMaxReceiptDepth);
  if (!receipt) return tl::make_unexpected(std::string(kReceiptMissing));
  // This also turns away a receipt that is not a JSON object, as its kind reads as empty text; the
  // find on the next line can therefore rely on an object.
  if (member_text(*receipt, "kind") != kBackupKind) return tl::make_unexpected(std::string(kNotArchiveBackupFile));
  const auto files = receipt->find("files");
  if (files == receipt->end() || !files->is_array()) return tl::make_unexpected(std::string(kReceiptMissing));
  ListedPaths listed;
  for (const auto& item : *files) {
    const std::string path = member_text(item, "path");
    const auto entry = entries.find(path);
    if (entry == entries.end()) return tl::make_unexpected(backup_sentence(kBackupMissingFormat, path));
    // Only the receipt's side is lowered, which relies on finish_hex giving lower-case digits. An
    // item without a digest compares as empty text and fails here.
    if (entry->second.sha256 != catalogue::ascii_lower(member_text(item, "sha256"))) {
      return tl::make_unexpected(backup_sentence(kIntegrityFailedFormat, path));
    }
    listed.insert(path);
  }
  // An index that is in the zip but not listed is refused, as its digest was not checked. Passing
  // this also guarantees the caller that the index entry exists with its bytes kept. Other
  // unlisted entries are tolerated and simply stay out of the result.
  if (!listed.contains(kBackupIndexFileName)) return tl::make_unexpected(std::string(kIndexMissing));
  return listed;
}

}  // namespace

// Matches the form "KVW-1234-5678": 4 + 4 + 1 + 4 = 13 characters. The length is tested first, so
// the fixed positions after it are in range.
bool is_browser_sample_id(std::string_view id) {
  return id.size() == 13 && id.starts_with("KVW-") && id[8] == '-' && is_ascii_digits(id.substr(4, 4)) &&
         is_ascii_digits(id.substr(9, 4));
}

tl::expected<BrowserBackupFile, std::string> open_browser_backup(const fs::path& path) {
  // A link chosen in the dialog is the user's choice; a FIFO must be refused, not waited on.
  auto opened = platform::open_entry(path, platform::AtLink::follow);
  if (!opened) return tl::make_unexpected(platform::os_error_text(opened.error()));
  if (opened->status.type != platform::EntryType::regular_file) return tl::make_unexpected(std::string(kNotArchiveBackupFile));
  if (opened->status.size > kBrowserBackupFileLimit) return tl::make_unexpected(std::string(kBackupTooLargeToImport));
  return BrowserBackupFile{std::move(opened->file), opened->status.size};
}

tl::expected<std::uint64_t, std::string> import_browser_backup_zip(const platform::CredentialStore& store,
                                                                   const catalogue::Root& root,
                                                                   const BrowserBackupFile& zip) {
  // Reading and checking come before any lock, so a long inflation does not hold up other users of
  // the catalogue.
  auto entries = read_entries(zip);
  if (!entries) return tl::make_unexpected(entries.error());
  auto listed = check_receipt(*entries);
  if (!listed) return tl::make_unexpected(listed.error());
  auto backup = catalogue::parse_index_reader(*entries->at(kBackupIndexFileName).bytes);
  if (!backup) return tl::make_unexpected(backup.error());

  auto move_lock = catalogue::take_package_move_lock_shared(root);
  if (!move_lock) return tl::make_unexpected(move_lock.error());
  // Taken after the package move lock, and held with it until this function returns. The live
  // index is loaded under both, so the index written at the end builds on what was loaded here,
  // with no change by another lock holder in between.
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto live = catalogue::load_or_create_index(root);
  if (!live) return tl::make_unexpected(live.error());

  AssetSource source;
  source.label = kBrowserImportLabel;
  source.passed_over = is_browser_sample_id;
  source.default_folder_only = true;
  source.package = [&](const std::string& id) -> tl::expected<std::optional<kvxproof::Bytes>, std::string> {
    const std::string name = package_entry_name(id);
    // A package that is in the zip but not in the receipt counts as absent, because nothing
    // vouches for its digest.
    if (!listed->contains(name)) return std::nullopt;
    const std::string& bytes = *entries->at(name).bytes;
    return kvxproof::Bytes(bytes.begin(), bytes.end());
  };

  RestoreRun run{store, root, *live, {}, 0, {}, false, {}};
  for (const auto& asset : backup->assets) {
    // The first asset that fails ends the import before write_index, so the changes made to the
    // loaded index are not written.
    if (auto restored = restore_asset(run, asset, source); !restored) return tl::make_unexpected(restored.error());
  }
  place_restored_assets(run);
  // Runs after the asset loop because it needs the collection ids gathered in the run.
  merge_restored_records(*live, *backup, run.collection_ids);
  if (auto written = catalogue::write_index(root, *live); !written) return tl::make_unexpected(written.error());
  return run.restored;
}

RestoreAnswer import_browser_backup_task(const BrowserImportServices& services) {
  platform::OpenDialog dialog;
  dialog.title = kBrowserImportTitle;
  dialog.filters = {platform::FileFilter{kBrowserBackupFilterName, {"zip"}}};
  auto chosen = services.dialogs.open(dialog);
  if (!chosen) return tl::make_unexpected(chosen.error());
  // A closed dialog gives an answer without a value, which the caller can tell from an error and
  // from an import that restored 0 assets.
  if (!*chosen || (*chosen)->empty()) return std::nullopt;
  auto zip = open_browser_backup((*chosen)->front());
  if (!zip) return tl::make_unexpected(zip.error());
  auto root = catalogue::archive_root(services.places);
  if (!root) return tl::make_unexpected(root.error());
  auto imported = import_browser_backup_zip(services.store, *root, *zip);
  if (!imported) return tl::make_unexpected(imported.error());
  return *imported;
}

}  // namespace kv::backup
