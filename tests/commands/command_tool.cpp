/*
 * Runs the command tool as a child process and collects what it printed. Both start functions go
 * through spawn_tool, which points the child's standard streams at files and hands back the pid
 * together with the folder holding the output. wait_command_tool reaps the child first and only
 * then reads those files, because they are complete only once the process has ended.
 */
#include "commands/command_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>

extern char** environ;

namespace kvtest {
namespace {

// Splits at the first equals sign, so "A=b=c" becomes the name A with the value "b=c". Overrides
// are written into the map last and therefore replace inherited values instead of adding a second
// entry with the same name.
std::vector<std::string> merged_environment(const EnvironmentOverrides& overrides) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) variables[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

// Starts the tool with `arguments` after its own path, standard input read from `input_path`.
ToolProcess spawn_tool(std::vector<std::string> arguments, std::unique_ptr<TempDir> folder, const std::string& input_path,
                       const EnvironmentOverrides& env) {
  ToolProcess process;
  process.folder = std::move(folder);
  // The paths come from process.folder because the parameter is empty after the move.
  const std::string out_path = (process.folder->path() / "out").string();
  const std::string err_path = (process.folder->path() / "err").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_path.c_str(), O_RDONLY, 0);
  // O_EXCL makes the open fail if the file exists, so a folder serves one run and old output
  // cannot be mistaken for new.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);

  const std::string tool = KV_COMMAND_TOOL;
  // The tool path goes in before any pointer is taken: argv points into these strings, and a later
  // insert could move them.
  arguments.insert(arguments.begin(), tool);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = merged_environment(env);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // posix_spawn returns the error number itself, so the result is tested against zero and errno is
  // not consulted.
  const int failed = posix_spawn(&process.pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("could not start " + tool);
  return process;
}

}  // namespace

ToolProcess start_command_tool(const std::string& name, const std::string& args_json, const EnvironmentOverrides& env) {
  return spawn_tool({name, args_json}, std::make_unique<TempDir>(), "/dev/null", env);
}

ToolProcess start_command_batch(const std::vector<std::string>& lines, const EnvironmentOverrides& env) {
  auto folder = std::make_unique<TempDir>();
  std::string input;
  for (const std::string& line : lines) input += line + "\n";
  write_file(folder->path() / "in", input);
  // Taken before the call below, whose arguments include the move that empties `folder`.
  const std::string input_path = (folder->path() / "in").string();
  return spawn_tool({"--batch"}, std::move(folder), input_path, env);
}

// Only text ended by a line break counts: "a\nb" gives just "a", so an answer cut short by a crash
// is left out.
std::vector<std::string> answer_lines(const ToolRun& run) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(run.out.substr(start, end - start));
  }
  return lines;
}

ToolRun wait_command_tool(ToolProcess& process) {
  ToolRun run;
  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then simply repeated. A
  // second wait for the same process throws, since the child is already reaped.
  while (waitpid(process.pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = read_file(process.folder->path() / "out");
  run.err = read_file(process.folder->path() / "err");
  return run;
}

ToolRun run_command_tool(const std::string& name, const std::string& args_json, const EnvironmentOverrides& env) {
  ToolProcess process = start_command_tool(name, args_json, env);
  return wait_command_tool(process);
}

}  // namespace kvtest
