// A test fixture for one user's machine inside a private temporary folder: the app data variable
// (APPDATA) points at "appdata" and HOME at "home" in it, and XDG_DATA_HOME is cleared so that nothing
// else decides where app data lives. The variables are put back when the test ends.
//
// Like every change of the environment, one such fixture per test process at a time.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/temp_dir.h"

namespace kvtest {

class MachineTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path home = dir / "home";
  Environment environment{{"APPDATA", (dir / "appdata").c_str()}, {"HOME", home.c_str()}, {"XDG_DATA_HOME", nullptr}};
};

}  // namespace kvtest
