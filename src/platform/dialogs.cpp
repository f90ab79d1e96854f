/*
 * Answers dialog requests from queues filled in advance, one queue and one log for each kind of
 * dialog, all under a shared mutex.
 */
#include "platform/dialogs.h"

namespace kv::platform {
namespace {

template <typename Answer, typename Request>
Answer next_answer(std::mutex& mutex, std::deque<Answer>& answers, std::vector<Request>& log, const Request& request) {
  std::lock_guard lock(mutex);
  // Logged before the queue is checked, so a request that finds no answer left and gets the
  // channel-closed error is still on record.
  log.push_back(request);
  if (answers.empty()) return tl::make_unexpected(std::string(kDialogChannelClosed));
  Answer answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

}  // namespace

Dialogs ScriptedDialogs::dialogs() {
  return Dialogs{
      .open = [this](const OpenDialog& request) { return next_answer(mutex, open_answers, opened, request); },
      .save = [this](const SaveDialog& request) { return next_answer(mutex, save_answers, saved, request); },
      .confirm = [this](const MessageDialog& request) { return next_answer(mutex, confirm_answers, confirmed, request); },
  };
}

}  // namespace kv::platform
