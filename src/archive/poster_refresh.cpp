#include "archive/poster_refresh.h"

#include <algorithm>
#include <map>

#include "catalogue/package_move_lock.h"
#include "catalogue/store.h"
#include "platform/files.h"
#include "vault/original.h"
#include "vault/seal.h"

namespace kv::archive {
namespace {

using catalogue::Asset;

// A refresh's change to one asset: the new data URL, or none to clear it.
struct ThumbnailUpdate {
  std::string asset_id;
  std::optional<std::string> data_url;
};

bool wants_poster(const Asset& asset) {
  return asset.media_kind == "video" || asset.media_kind == "pdf" || asset.media_kind == "document";
}

// A package folder moved away meanwhile must not come back holding only a poster or a marker.
constexpr platform::AtomicWriteOptions kIntoExistingFolder{.missing_folder = platform::MissingFolder::refuse};

void write_marker(const platform::Beneath& place) {
  (void)platform::write_file_atomic(place, vault::kMarkerText, kIntoExistingFolder);
}

// The file to take the poster from: the asset's own file where it still is, else a verified copy of
// its sealed original from the package folder the job found in the loaded catalogue, held while the
// poster is made; nothing when neither can be had.
std::optional<vault::PreviewCopy> poster_source_file(const PosterRefreshServices& services,
                                                     const catalogue::Root& root, const PosterJob& job) {
  const Asset& asset = job.asset;
  for (const auto* candidate : {&asset.local_path, &asset.source_path}) {
    if (*candidate && !(*candidate)->empty() && platform::is_plain_file(**candidate)) {
      return vault::PreviewCopy{std::filesystem::path(**candidate), nullptr};
    }
  }
  auto copy = vault::verified_original_copy(services.credential_store, root, asset, job.folder);
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

std::optional<media::JpegBytes> make_poster(const PosterRefreshServices& services, const std::filesystem::path& source,
                                            std::string_view kind) {
  if (!services.posters.shell_thumbnail) return std::nullopt;
  try {
    auto picture = services.posters.shell_thumbnail(source);
    if (!picture) return std::nullopt;
    return media::fit_shell_image(*picture, kind);
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory in a decoder's output: no poster this time
  }
}

// Works on one job; the update to record, or nothing when the asset is to be left for next time.
std::optional<ThumbnailUpdate> run_job(const PosterRefreshServices& services, const catalogue::Root& root,
                                       const PosterJob& job) {
  auto move_lock = catalogue::take_package_move_lock_shared(root);
  if (!move_lock) return std::nullopt;
  // Moved meanwhile: the markers belong to the folder's new place, found by the next refresh.
  if (!platform::is_folder(job.folder)) return std::nullopt;
  auto source = poster_source_file(services, root, job);
  if (!source) return std::nullopt;
  auto poster = make_poster(services, source->path, job.asset.media_kind);
  if (!poster) {
    write_marker(job.folder / catalogue::kPosterTriedFile);
    write_marker(job.folder / catalogue::kPosterFrameFile);
    return ThumbnailUpdate{job.asset.id, std::nullopt};
  }
  if (!platform::write_file_atomic(job.folder / catalogue::kThumbnailFile, *poster, kIntoExistingFolder)) {
    return std::nullopt;
  }
  write_marker(job.folder / catalogue::kPosterOkFile);
  write_marker(job.folder / catalogue::kPosterFrameFile);
  if (media::is_legacy_placeholder(*poster)) return ThumbnailUpdate{job.asset.id, std::nullopt};
  return ThumbnailUpdate{job.asset.id, media::jpeg_data_url(*poster)};
}

tl::expected<std::vector<PosterJob>, std::string> choose_jobs(const catalogue::Root& root) {
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return tl::make_unexpected(index.error());
  std::vector<PosterJob> jobs;
  for (const Asset& asset : index->assets) {
    if (!wants_poster(asset)) continue;
    if (auto job = poster_job_for(root, index->archives, asset)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

tl::expected<std::uint32_t, std::string> apply_updates(const catalogue::Root& root,
                                                       const std::vector<ThumbnailUpdate>& updates) {
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return tl::make_unexpected(index.error());
  std::map<std::string_view, const ThumbnailUpdate*> first_update;
  for (const ThumbnailUpdate& update : updates) first_update.emplace(update.asset_id, &update);
  std::uint32_t count = 0;
  for (Asset& asset : index->assets) {
    auto found = first_update.find(asset.id);
    if (found == first_update.end()) continue;
    asset.thumbnail_data_url = found->second->data_url;
    ++count;
  }
  if (count > 0) {
    if (auto written = catalogue::write_index(root, *index); !written) return tl::make_unexpected(written.error());
  }
  return count;
}

}  // namespace

std::optional<PosterJob> poster_job_for(const catalogue::Root& root, const std::vector<catalogue::Archive>& archives,
                                        const Asset& asset) {
  auto folder = catalogue::package_dir(root, archives, asset);
  if (!folder) return std::nullopt;
  if (platform::exists(*folder / catalogue::kPosterFrameFile)) return std::nullopt;
  return PosterJob{asset, *folder};
}

tl::expected<std::uint32_t, std::string> refresh_video_posters_task(const PosterRefreshServices& services,
                                                                     const catalogue::Root& root) {
  auto jobs = choose_jobs(root);
  if (!jobs) return tl::make_unexpected(jobs.error());
  std::vector<ThumbnailUpdate> updates;
  for (const PosterJob& job : *jobs) {
    if (auto update = run_job(services, root, job)) updates.push_back(std::move(*update));
  }
  if (updates.empty()) return 0;
  return apply_updates(root, updates);
}

}  // namespace kv::archive
