/*
 * Finds the handler on the calling thread, then queues a job that builds a Context, runs the
 * handler and hands its Reply to `done`. call() is call_async() plus a promise it waits on, so
 * both take the same path. run_handler turns a body's exception into an error Reply, so a throwing
 * body still gets its answer.
 */
#include "commands/frame.h"

#include <future>
#include <memory>

#include <fmt/format.h>

namespace kv::commands {
namespace {

struct PendingCall {
  std::string name;
  Json args;
  std::function<void(Reply)> done;
};

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string task_panicked_text(std::uint64_t task_id, const std::optional<std::string>& message) {
  if (!message) return fmt::format("task {} panicked", task_id);
  return fmt::format("task {} panicked with message {}", task_id, debug_quoted(*message));
}

std::string task_cancelled_text(std::uint64_t task_id) { return fmt::format("task {} was cancelled", task_id); }

CommandFrame::CommandFrame(App& app, CommandTable table, FrameOptions options)
    : app_(app), table_(std::move(table)), options_(std::move(options)), pool_(options_.max_threads) {}

bool CommandFrame::offers(std::string_view name) const { return table_.find(name) != nullptr; }

Reply CommandFrame::call(std::string_view name, const Json& args) {
  auto answer = std::make_shared<std::promise<Reply>>();
  auto future = answer->get_future();
  // The promise is shared because std::function needs a copyable callback and a promise can only
  // be moved.
  call_async(std::string(name), args, [answer](Reply reply) { answer->set_value(std::move(reply)); });
  return future.get();
}

void CommandFrame::call_async(std::string name, Json args, std::function<void(Reply)> done) {
  // The job may keep this pointer: table_ is const and outlives pool_.
  const Handler* handler = table_.find(name);
  if (handler == nullptr) {
    done(tl::make_unexpected(command_not_found_text(name)));
    return;
  }
  // Taken after the lookup, so an unknown name uses up no id.
  const std::uint64_t task_id = next_task_id_.fetch_add(1);
  // Both closures share the call, which keeps the name and arguments alive after this function
  // returns.
  auto call = std::make_shared<PendingCall>(PendingCall{std::move(name), std::move(args), std::move(done)});
  // The pool runs exactly one of the two, so the page is answered exactly once.
  pool_.submit([this, handler, call, task_id] { call->done(run_handler(*handler, call->name, call->args, task_id)); },
               [call, task_id] { call->done(tl::make_unexpected(kTaskStoppedPrefix + task_cancelled_text(task_id))); });
}

Reply CommandFrame::run_handler(const Handler& handler, const std::string& name, const Json& args,
                                std::uint64_t task_id) {
  std::optional<std::string> message;
  try {
    // Built inside the try, so an exception here is answered like one from the body.
    Context context = new_context(app_);
    return handler(context, args, name);
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
  }
  if (options_.on_body_failure) {
    try {
      options_.on_body_failure(BodyFailure{name, task_id, message});
    } catch (...) {
      // Recording the failure must not change the page's answer.
    }
  }
  // Task 7 without a message gives "The task stopped unexpectedly: task 7 panicked".
  return tl::make_unexpected(kTaskStoppedPrefix + task_panicked_text(task_id, message));
}

}  // namespace kv::commands
