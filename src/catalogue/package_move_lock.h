// The package-move lock: moves of package folders hold it exclusively, every other writer of package
// folders (sealing, restore, imports, anchoring, the poster refresh) holds it shared, so that no
// package lands in, or is rewritten inside, a folder that a move is emptying.
//
// It is an `flock` on package-moves.lock in the app data folder; each take opens its own file
// description, so threads of one process exclude each other as two processes do. Lock order: this
// lock first (outermost), then the anchor-record lock, the catalogue lock and the locations lock.
// Never hold it across a dialog.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "platform/named_mutex.h"

namespace kv::catalogue {

using PackageMoveLock = platform::NamedMutexGuard;

// For a move: waits until no other move or package writer holds the lock.
tl::expected<PackageMoveLock, std::string> take_package_move_lock_exclusive(const Root& root);

// For a writer of package folders: waits only while a move runs.
tl::expected<PackageMoveLock, std::string> take_package_move_lock_shared(const Root& root);

// For upkeep that can wait for a later run: the shared lock now, or nullopt while a move runs.
tl::expected<std::optional<PackageMoveLock>, std::string> try_package_move_lock_shared(const Root& root);

}  // namespace kv::catalogue
