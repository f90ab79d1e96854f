// Fixtures for the command tests: an App with scripted dialogs and the frame that runs every command
// against it, called the way the pages call it; and the same on a private machine whose secrets live in
// an in-memory credential store.
//
// The frame runs bodies on its own pool; a test calls it from its main thread. The keyed fixture points
// XDG_RUNTIME_DIR and APPDATA at its own folders, so one per test process.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/frame.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "support/app_folders.h"

namespace kvtest {

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() { app_.dialogs = script_.dialogs(); }

  // The page's answer: the JSON text, or "error: " and the error text.
  std::string call(std::string_view name, const kv::commands::Json& args = kv::commands::Json::object()) {
    auto reply = frame_.call(name, args);
    return reply ? reply->text : "error: " + reply.error();
  }

  kv::platform::ScriptedDialogs script_;
  kv::commands::App app_;
  kv::commands::CommandFrame frame_{app_, kv::commands::build_command_table()};
};

// A FrameTest with its own runtime and app data folders and an in-memory credential store.
class KeyedFrameTest : public FrameTest {
 protected:
  KeyedFrameTest() { app_.credential_store = memory_.store(); }

  AppFolders folders_;
  kv::platform::InMemoryCredentialStore memory_;
};

}  // namespace kvtest
