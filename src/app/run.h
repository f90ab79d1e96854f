// Program start and run: the shared state, the configuration (built on a thread of its own with an 8 MiB
// stack), the command frame, the single-instance application and its window, and the event loop.
//
// Called once, from main, on the main thread, after install_panic_hook().
#pragma once

#include "app/config.h"
#include "commands/frame.h"

namespace kv::app {

// The stack of the configuration thread: 8 MiB.
inline constexpr std::size_t kConfigThreadStack = 8'388'608;
inline constexpr const char* kConfigThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr const char* kConfigPanicked = "the configuration panicked during creation";
inline constexpr const char* kStartFailed = "KestrelVault failed to start";
inline constexpr const char* kSetupFailed = "Failed to setup app: error encountered during setup hook: ";

// Builds the configuration on its own thread with an 8 MiB stack and waits for it. A thread that cannot
// start panics; a build that throws is recorded, reported in one line and ends the process with 101.
Context build_context_on_config_thread();

// Records a command body that threw like any other panic (the frame answers the page and goes on).
void record_body_failure(const commands::BodyFailure& failure);

// Builds and runs the application until window "main" closes; ends the process with the loop's status.
// A second launch hands over to the running instance and ends with status 0.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kv::app
