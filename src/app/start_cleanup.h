// The clean-up at start of what killed processes left behind: abandoned export folders, the
// program's own temporary files in the app data folder and the Archive root and its preview copies
// (archive::remove_leftovers), and the phone imports' and helper programs' folders in the system's
// temporary folder. Only folders no running process holds go.
//
// Called once, on the main thread of the instance that survives the single-instance hand-over, before
// the window opens and so before any command runs: a command's temporary file is never mistaken for
// a leftover.
#pragma once

#include "platform/places.h"

namespace kv::app {

// Removes the leftovers of the Archive root that `places` resolves, of the private temporary folder
// of its local app data folder (vault::private_temporary_parent) and of the system's temporary
// folder. Does nothing when the root cannot be found; every other failure is ignored.
void clean_up_at_start(platform::Places& places);

}  // namespace kv::app
