// The command frame: runs one page call — a command name and its JSON argument object — on the
// blocking pool and produces the page's answer: the JSON result text, or an error text (a body's
// sentence, an argument failure, a task failure, or "Command <name> not found").
//
// The window and the tests go through the same frame. A body that throws is answered with the task
// failure text and reported to `on_body_failure`; the frame and the process go on. The frame holds no
// state between calls and takes no lock around bodies: any number of calls may run at once, and
// call() and call_async() are safe from any thread except a blocking-pool thread (a body must not
// call the frame). The App must outlive the frame; destroying the frame answers calls that have not
// started with the "was cancelled" failure and waits for running bodies to finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app.h"
#include "commands/blocking_pool.h"
#include "commands/command_table.h"
#include "commands/reply.h"

namespace kv::commands {

inline constexpr const char* kTaskStoppedPrefix = "The task stopped unexpectedly: ";

// "Command <name> not found"
std::string command_not_found_text(std::string_view name);
// "task <id> panicked with message \"<message>\"", or "task <id> panicked" without a message.
std::string task_panicked_text(std::uint64_t task_id, const std::optional<std::string>& message);
// "task <id> was cancelled"
std::string task_cancelled_text(std::uint64_t task_id);

// A body that ended by throwing, as reported to the panic record.
struct BodyFailure {
  std::string command;
  std::uint64_t task_id = 0;
  std::optional<std::string> message;  // what() of a std::exception; nullopt for anything else
};

struct FrameOptions {
  std::size_t max_threads = BlockingPool::kDefaultMaxThreads;
  // Called on the failing body's thread; must not throw and must not call the frame.
  std::function<void(const BodyFailure&)> on_body_failure;
};

class CommandFrame {
 public:
  CommandFrame(App& app, CommandTable table, FrameOptions options = {});
  CommandFrame(const CommandFrame&) = delete;
  CommandFrame& operator=(const CommandFrame&) = delete;

  // Runs command `name` with the page's `args` on the blocking pool and waits for its answer.
  Reply call(std::string_view name, const Json& args);

  // Starts command `name` and returns at once. `done` receives the answer exactly once: on the
  // blocking-pool thread that ran the body (or that shut the pool down), or at once on the calling
  // thread when no command has that name.
  void call_async(std::string name, Json args, std::function<void(Reply)> done);

  // True when a command of exactly this name exists.
  bool offers(std::string_view name) const;

 private:
  Reply run_handler(const Handler& handler, const std::string& name, const Json& args, std::uint64_t task_id);

  App& app_;
  const CommandTable table_;
  const FrameOptions options_;
  std::atomic<std::uint64_t> next_task_id_{1};
  BlockingPool pool_;  // declared last: it stops first, while everything its jobs use still exists
};

}  // namespace kv::commands
