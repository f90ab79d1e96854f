// The panic record: whatever ends the program unexpectedly — an uncaught exception, std::terminate, a
// fatal signal, an explicit panic() — or a command body that throws, overwrites "startup-panic.txt" in the
// local app data folder with where and why, then the handler that was in place before runs.
//
// install_panic_hook() is called once, first thing in main, on the main thread. The writers take no
// lock (when two threads panic at once the file holds the last writer's text) and ignore every failure.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace kv::app {

inline constexpr std::string_view kPanicFileName = "startup-panic.txt";
// The exit status of a process that ended by panicking.
inline constexpr int kPanicExitStatus = 101;

struct PanicLocation {
  std::string file;  // "<unknown>" where the place is not known (exceptions, signals)
  unsigned line = 0;
  unsigned column = 0;
};

// "panicked at <file>:<line>:<column>:\n<message>\n", or "panicked at <file>:<line>:<column>\n"
// without a message.
std::string panic_record_text(const PanicLocation& location, const std::optional<std::string>& message);

// The folder of the record, the local app data folder; nullopt when it cannot be named.
std::optional<std::filesystem::path> panic_record_folder();

// Creates the folder and replaces the record whole (never through a link); every failure is ignored.
void write_startup_panic(const PanicLocation& location, const std::optional<std::string>& message);

// Installs the record around the terminate handler and the default handling of fatal signals.
void install_panic_hook();

// Ends the program: records the panic, prints "thread '<name>' panicked at ..." and the message to the
// standard error stream, and exits with kPanicExitStatus.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace kv::app
