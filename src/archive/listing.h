// Listing the catalogue for the pages, with the upkeep every listing does first: throwing away what
// the program left in the preview caches, migrating legacy plain originals into sealed ones, and
// putting the welcome sample into an empty "Welcome" Archive.
//
// Every loop over assets works from the catalogue the listing loaded: a package folder is found from
// its Archive's folder, looked up once per Archive, never by reading index.json again. The second and
// third loads parse index.json only when its bytes differ from what the previous load parsed.
//
// Thread-safety: any number of listings may run at once. Each holds the catalogue lock only inside
// its loads and SEAL_LOCK only around the migration of one asset at a time, never both. The welcome
// step is serialised by WELCOME_LOCK, taken before any other lock (the seal inside takes the
// catalogue and seal locks one after the other), so two listings cannot both seal a sample into one
// empty Archive. A listing never waits for a move of packages: the migration and the welcome sample
// only try the package-move lock and are skipped while a move holds it; and no load waits for the
// catalogue lock (an Archive move holds it for its whole copy): while another holds it, the listing
// reads index.json as it stands, writes nothing and leaves its repairs to a later load. The welcome
// step loads again (waiting for the catalogue lock) only when the Welcome Archive looked empty and no
// move runs, and it keeps any move from starting meanwhile.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "catalogue/store.h"
#include "vault/seal.h"

namespace kv::archive {

// Serialises the welcome step of listings in this process; guards no data.
inline std::mutex WELCOME_LOCK;

inline constexpr const char* kWelcomeArchiveName = "Welcome";

// The body of list_local_archive: the upkeep above, then the catalogue as it is at the end, with
// its stamp (hand it to catalogue::keep_index once answered, so that the next command on the same
// index.json need not parse it). Only the first and last loads of index.json can fail it, with their
// own texts.
tl::expected<catalogue::LoadedIndex, std::string> list_local_archive_task(const vault::SealServices& services,
                                                                          const catalogue::Root& root);

// Removes from root/preview and root/.preview what the program put there and nothing uses: each
// folder named by an asset identifier (the 36-character UUID form) that no process holds (a player
// serving its copy, a copy being made) goes whole when it carries the program's mark, whatever its
// asset became; in one without the mark the copy named after a known asset's file and the program's
// own ".<name>.<16 hex>.partial" files go, then the folders left empty. Anything else — a user's
// files or folders when the root is a folder of their own — stays. `index` gives the file names;
// without it unmarked folders lose only their partial files. Every failure is ignored.
void clear_preview_caches(const catalogue::Root& root, const catalogue::ArchiveIndex* index);

// The same for the one asset's folders, as an asset move does once the asset has moved.
void remove_unused_preview(const catalogue::Root& root, const std::string& asset_id, const std::string& filename);

// Loads the catalogue into `loaded` (kept when index.json is unchanged since it was read) and, when
// the first Archive named exactly "Welcome" holds no asset, writes each welcome picture into
// `root`/samples where it is missing (a file already there is left as it is), then seals the original
// into that Archive with the origin "welcome-sample" unless a move of packages runs. Every failure is
// ignored. Takes WELCOME_LOCK.
void seed_welcome_sample(const vault::SealServices& services, const catalogue::Root& root,
                         catalogue::LoadedIndex& loaded);

}  // namespace kv::archive
