// Runs the kv_command tool from a test: one command through the command frame in a process of its
// own, as integration and crash tests need (a command killed midway, then the files checked).
//
// Each run captures standard output and standard error in a private temporary folder. The functions
// are safe to call from several tests at once; a ToolProcess belongs to one thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kvtest {

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

struct ToolRun {
  int exit_code = -1;  // -1 when a signal ended the process
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // the JSON result or the error text, with its line break
  std::string err;     // "event ..." and "dialog ..." lines
};

struct ToolProcess {
  pid_t pid = -1;
  std::unique_ptr<TempDir> folder;  // holds the captured output
};

// Starts kv_command <name> <args_json> with this process's environment plus `env` (which wins).
ToolProcess start_command_tool(const std::string& name, const std::string& args_json, const EnvironmentOverrides& env = {});

// Waits for the process to end and collects what it wrote.
ToolRun wait_command_tool(ToolProcess& process);

// Starts kv_command --batch with `lines` (one {"name", "args"} object each) on its standard input.
ToolProcess start_command_batch(const std::vector<std::string>& lines, const EnvironmentOverrides& env = {});

// The answer lines of a batch run, in order ({"ok": ...} or {"error": "..."}).
std::vector<std::string> answer_lines(const ToolRun& run);

// start_command_tool, then wait_command_tool.
ToolRun run_command_tool(const std::string& name, const std::string& args_json, const EnvironmentOverrides& env = {});

}  // namespace kvtest
