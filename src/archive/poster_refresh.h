// The poster refresh: every video, PDF and document asset that has not been through it yet gets one
// attempt at a real poster, stored as its thumbnail.jpg and data URL, and marker files that keep it
// from being tried again.
//
// Thread-safety: runs on a blocking-pool thread. The catalogue lock is held while the jobs are chosen
// and again while the updates are applied, never during the decoding in between; each job holds the
// package-move lock shared, so no marker or thumbnail lands in a folder that a move is emptying.
// Two refreshes at once may both work on one asset; each then writes the same files and updates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "media/thumbnail.h"
#include "platform/credential_store.h"
#include "platform/files.h"

namespace kv::archive {

// One asset to work on: a copy of its record and its package folder.
struct PosterJob {
  catalogue::Asset asset;
  platform::Beneath folder;
};

// What the refresh uses: the store holding the key of sealed originals (for a verified copy when the
// asset's own files are gone) and the poster source.
struct PosterRefreshServices {
  const platform::CredentialStore& credential_store;
  media::PosterSource posters;
};

// The job of `asset`, or nothing when its Archive's folder is out of reach (a disconnected drive) or
// its package folder holds poster.frame (it was tried before). An asset whose Archive is not in
// `archives` belongs to the Archive root.
std::optional<PosterJob> poster_job_for(const catalogue::Root& root, const std::vector<catalogue::Archive>& archives,
                                        const catalogue::Asset& asset);

// The body of refresh_video_posters: how many asset records got a new "thumbnailDataUrl" (or lost
// it). Only loading and writing the catalogue fail it, with their texts; every problem of one asset
// leaves that asset as it was, to be tried again next time.
tl::expected<std::uint32_t, std::string> refresh_video_posters_task(const PosterRefreshServices& services,
                                                                     const catalogue::Root& root);

}  // namespace kv::archive
