#include "archive/originals_scan.h"

#include <filesystem>

#include "catalogue/drives.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "platform/files.h"

namespace kv::archive {
namespace {

namespace fs = std::filesystem;

bool is_target(const catalogue::Asset& asset, const std::optional<std::string>& archive_filter) {
  if (!asset.source_path || catalogue::trim_white_space(*asset.source_path).empty()) return false;
  return !archive_filter || asset.archive_id == *archive_filter;
}

// Why an original that could not be opened as a file is not there.
std::string absent_status(const std::string& source_path) {
  auto key = catalogue::volume_key(source_path);
  if (!key) return kScanMissing;
  return catalogue::volume_online(*key) ? kScanMissing : kScanDriveOffline;
}

}  // namespace

std::string original_status(const std::string& source_path, std::string_view sealed_sha256,
                            std::uint64_t sealed_size) {
  // The original lies outside the Archive, among the user's own files, where links are the user's
  // to make: a link at the path is followed like one earlier in it. The open never waits and
  // refuses anything but a regular file (a FIFO, a folder, a device).
  auto file = platform::open_regular_file(fs::path(source_path), platform::AtLink::follow);
  if (!file) return absent_status(source_path);
  platform::expect_sequential_reads(*file);
  auto digest = platform::sha256_fd(file->get());
  if (!digest) return kScanMissing;
  const bool same = digest->sha256 == catalogue::ascii_lower(sealed_sha256) && digest->byte_count == sealed_size;
  return same ? kScanMatch : kScanChanged;
}

tl::expected<std::vector<catalogue::Asset>, std::string> scan_originals(const catalogue::Root& root,
                                                                        const platform::Events& events,
                                                                        const std::optional<std::string>& archive_id) {
  std::optional<std::string> filter;
  if (archive_id && !archive_id->empty()) filter = archive_id;

  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return tl::make_unexpected(index.error());

  std::uint32_t total = 0;
  for (const catalogue::Asset& asset : index->assets) total += is_target(asset, filter) ? 1 : 0;
  const std::string checked_at = catalogue::now_timestamp();

  std::vector<catalogue::Asset> needs_attention;
  std::uint32_t checked = 0;
  for (catalogue::Asset& asset : index->assets) {
    if (!is_target(asset, filter)) continue;
    std::string status = original_status(*asset.source_path, asset.sha256, asset.byte_size);
    ++checked;
    platform::EventPayload payload;
    payload["assetId"] = asset.id;
    payload["filename"] = asset.filename;
    payload["status"] = status;
    payload["checked"] = checked;
    payload["total"] = total;
    platform::emit_event(events, kScanProgressEvent, payload);
    asset.last_scan = catalogue::LastScan{checked_at, status};
    if (status == kScanChanged || status == kScanMissing) needs_attention.push_back(asset);
  }
  if (auto written = catalogue::write_index(root, *index); !written) return tl::make_unexpected(written.error());
  return needs_attention;
}

}  // namespace kv::archive
