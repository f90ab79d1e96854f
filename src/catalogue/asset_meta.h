// Single assets: their title and description, and deleting an asset with its package folder and
// its tags.
//
// Thread-safety: both operations check the identifier first, then hold CATALOGUE_LOCK from loading
// index.json to their last file step; call neither while holding that lock. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "catalogue/records.h"

namespace kv::catalogue {

inline constexpr std::size_t kTitleLimit = 80;

// Replaces the title (first 80 characters, trimmed) and description (280) of `asset_id`; a blank
// text removes the field. Answers the changed asset; kPackageNotInArchive when no asset has the id.
tl::expected<Asset, std::string> update_archive_asset_meta(const Root& root, std::string_view asset_id,
                                                           std::string_view title, std::string_view description);

// Removes every record of `asset_id` and writes index.json; only then deletes root/assets/<id>, the
// asset's package folder (when its drive answered), its tags and its marked preview folders (even
// one a player serves: the asset is gone), ignoring failures there.
// kPackageNotInArchive when no asset has the id; a failed write leaves every file untouched.
tl::expected<void, std::string> delete_archive_asset(const Root& root, std::string_view asset_id);

}  // namespace kv::catalogue
