// Listing the catalogue for the pages, with the upkeep every listing does first: throwing away the
// preview caches, migrating legacy plain originals into sealed ones, and putting the welcome sample
// into an empty "Welcome" Archive.
//
// Thread-safety: any number of listings may run at once. Each holds CATALOGUE_LOCK only inside its
// loads and SEAL_LOCK only around the migration of one asset at a time, never both. The welcome step is serialised by
// WELCOME_LOCK, taken before any other lock (the seal inside takes the catalogue and seal locks one
// after the other), so two listings cannot both seal a sample into one empty Archive.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "catalogue/records.h"
#include "vault/seal.h"

namespace kv::vault {

// Serialises the welcome step of listings in this process; guards no data.
inline std::mutex WELCOME_LOCK;

inline constexpr const char* kWelcomeArchiveName = "Welcome";
inline constexpr const char* kSamplesFolder = "samples";
inline constexpr const char* kHiddenPreviewFolder = ".preview";

// The body of list_local_archive: the upkeep above, then the catalogue as it is at the end. Only
// the Archive root and the first and last loads of index.json can fail it, with their own texts.
tl::expected<catalogue::ArchiveIndex, std::string> list_local_archive_task(const SealServices& services);

// When the first Archive named exactly "Welcome" holds no asset: writes each welcome picture into
// `root`/samples where it is missing (a file already there is left as it is), then seals the original
// into that Archive with the origin "welcome-sample". Every failure is ignored. Takes WELCOME_LOCK.
void seed_welcome_sample(const SealServices& services, const std::filesystem::path& root);

}  // namespace kv::vault
