// Tags of assets: the file tags.json in the Archive root, one JSON object whose members map an asset
// identifier to its array of tag texts. Written in compact form, members in the byte order of their
// keys, through the atomic write; members this code does not touch keep whatever value they hold.
//
// Thread-safety: read_archive_tags and update_archive_tags take the CatalogueLock themselves (never
// call them while holding it); remove_asset_tags expects the caller to hold it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/layout.h"

namespace kv::catalogue {

// A damaged tags.json is kept as "tags.json.damaged-<UTC time>" before an update replaces it.
inline constexpr const char* kDamagedTagsPrefix = "tags.json.damaged-";
inline constexpr std::size_t kTagLimit = 40;
inline constexpr std::size_t kTagsPerAsset = 200;

// The text of root/tags.json as stored, unchecked; "{}" when it cannot be read or is not UTF-8.
std::string read_archive_tags(const Root& root);

// Sets the tags of `asset_id` (merged after the stored ones when `merge`), writes tags.json and
// answers its new text. Each new tag is trimmed and cut to 40 characters; empty and repeated tags are
// skipped; at most 200 are kept; no tags removes the asset's member. Only a missing tags.json starts
// empty: one that exists but cannot be read (a link, a FIFO) fails with the system's text and is left
// as it is, while one that is not UTF-8, not JSON, nested deeper than 256 or not an object is first
// kept aside (kDamagedTagsPrefix, never overwriting) and then replaced.
tl::expected<std::string, std::string> update_archive_tags(const Root& root, std::string_view asset_id,
                                                           const std::vector<std::string>& tags, bool merge);

// Removes the member `asset_id` from tags.json when it has one; every failure is ignored. The caller
// holds the CatalogueLock.
void remove_asset_tags(const Root& root, std::string_view asset_id);

}  // namespace kv::catalogue
