// What killed processes leave behind, and its removal at start-up: private temporary folders that
// held a plain copy of an original while it was exported, and the temporary files of interrupted
// atomic writes (".<name>.<uuid>.tmp") and extractions (".<name>.<16 hex>.partial").
//
// Only names of the program's own making are removed; package folders without a record are left
// alone (they may hold the only sealed original of a file). Called once, by the instance that
// survives the single-instance hand-over, before any command runs; safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "catalogue/layout.h"

namespace kv::archive {

// True for ".<name>.<16 hex>.partial".
bool is_own_partial_name(std::string_view name);
// True for ".<name>.<uuid>.tmp" (the UUID in its hyphenated lower-case form).
bool is_own_temporary_name(std::string_view name);
// True for the hyphenated lower-case UUID form the program names asset folders with.
bool is_uuid_name(std::string_view name);

// Removes, under `temporary_parent`, every private export folder (vault::kExportFolderPrefix) whose
// lock no process holds; then the program's temporary files in the app data folder, the Archive
// root, and every package folder of the Archive root and of each Archive's storage folder; and the
// preview copies no process holds (clear_preview_caches). Every failure is ignored.
void remove_leftovers(const catalogue::Root& root, const std::filesystem::path& temporary_parent);

}  // namespace kv::archive
