// Private runtime and app data folders for one test: XDG_RUNTIME_DIR and APPDATA point at them from
// construction until destruction, when both variables are put back. The credential lock lives in the
// runtime folder, so tests that each make their own do not wait on one another.
//
// Like every change of the environment, one per test process at a time.
#pragma once

#include "support/environment.h"
#include "support/temp_dir.h"

namespace kvtest {

struct AppFolders {
  TempDir runtime;
  TempDir appdata;
  Environment environment{{"XDG_RUNTIME_DIR", runtime.path().c_str()}, {"APPDATA", appdata.path().c_str()}};
};

}  // namespace kvtest
