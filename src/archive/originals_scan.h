// The originals scan: the files that assets were sealed from (their sourcePath) are hashed again and
// each asset's lastScan records whether its original still matches the seal, has changed, is
// missing, or lies on a removable volume that is not mounted.
//
// A scan holds the catalogue lock for its whole run, hashing included, and sends "scan-progress"
// while holding it. Only regular files are read, opened without waiting, so a FIFO planted where an
// original was cannot hang the scan and with it every catalogue command. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "platform/events.h"

namespace kv::archive {

inline constexpr const char* kScanProgressEvent = "scan-progress";

inline constexpr const char* kScanMatch = "match";
inline constexpr const char* kScanChanged = "changed";
inline constexpr const char* kScanMissing = "missing";
inline constexpr const char* kScanDriveOffline = "drive_offline";

// The status of one original at `source_path` against the sealed digest and size (the digest in
// either case of hexadecimal).
std::string original_status(const std::string& source_path, std::string_view sealed_sha256,
                            std::uint64_t sealed_size);

// The body of scan_originals: every asset of `root`'s catalogue with a non-blank sourcePath (only
// those of `archive_id` when it is given and not empty) is checked in index order, announced with
// "scan-progress" {"assetId", "filename", "status", "checked", "total"}, and given a lastScan with
// one time stamp for the run; index.json is written once at the end, also when nothing was scanned.
// Answers the assets found "changed" or "missing", as saved. The catalogue's texts on failure; a
// failed save keeps none of the results.
tl::expected<std::vector<catalogue::Asset>, std::string> scan_originals(const catalogue::Root& root,
                                                                        const platform::Events& events,
                                                                        const std::optional<std::string>& archive_id);

}  // namespace kv::archive
