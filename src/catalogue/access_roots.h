// The read roots — the folders whose files the back end may read without the user choosing them —
// and the body of select_media_many, the dialog with which the pages choose the files to seal.
//
// Read roots are computed afresh for every check, so a folder becomes readable as soon as it is
// registered and stops being readable when the registration goes away. read_roots takes the
// catalogue lock inside load_index and releases it before returning; it never holds the allow-list
// lock. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/access.h"
#include "catalogue/layout.h"
#include "platform/dialogs.h"

namespace kv::catalogue {

inline constexpr const char* kChooseFilesToSealTitle = "Choose files to seal";

// The Archive root, then the path of every storage location in locations.json (file order), then
// for every Archive in index order its originals folder and its storage path. A folder taken from
// locations.json or the catalogue counts only while it passes check_dedicated_placement against the
// home folder (a catalogue naming "/" or the home folder must not open the whole disk); such roots
// are given in canonical form. An unreadable locations.json or index.json leaves its folders out.
// Never fails: the caller has found the Archive root and the app data folder already.
tl::expected<std::vector<std::filesystem::path>, std::string> read_roots(const Root& root);

// The body of select_media_many: the open dialog "Choose files to seal" for several files without a
// filter. Each chosen path is admitted to `allow` and returned as text, as the dialog gave it, in the
// dialog's order; a cancel gives the empty list. Fails with the dialog's error text.
tl::expected<std::vector<std::string>, std::string> select_media_many_task(const platform::Dialogs& dialogs,
                                                                           ReadAllowList& allow);

}  // namespace kv::catalogue
