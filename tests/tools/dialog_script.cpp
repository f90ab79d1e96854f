/*
 * Queues the elements of a JSON array and builds three dialog callbacks that each take one from
 * the front when shown. A callback looks first for a scripted error, then for null as a cancel,
 * and only then at whether the type suits its kind. The mutex covers the queue and the on_shown
 * call; the answer is interpreted after it is released.
 */
#include "tools/dialog_script.h"

namespace kvtool {
namespace {

using nlohmann::json;

// on_shown runs under the lock, so dialogs are reported in the order they take answers; it must
// not show a dialog or load a script itself, as the mutex is not recursive. An empty queue gives
// the same null as a scripted cancel.
json next_answer(DialogScript& script, const std::string& kind, const std::string& title) {
  std::lock_guard lock(script.mutex);
  if (script.on_shown) script.on_shown(kind, title);
  if (script.answers.empty()) return nullptr;
  json answer = std::move(script.answers.front());
  script.answers.pop_front();
  return answer;
}

// The error a scripted answer carries, if it is {"error": text}.
std::optional<std::string> scripted_error(const json& answer) {
  // {"error": 5} is no scripted error and ends as an answer that does not fit. contains() comes
  // first because operator[] on a const object needs the key to exist.
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
    return answer["error"].get<std::string>();
  }
  return std::nullopt;
}

std::string does_not_fit(const json& answer) { return kScriptDoesNotFit + answer.dump(); }

}  // namespace

tl::expected<void, std::string> load_dialog_script(DialogScript& script, const std::string& json_text) {
  // With exceptions off, malformed text comes back as a discarded value.
  json parsed = json::parse(json_text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return tl::make_unexpected("a dialog script must be a JSON array");
  std::lock_guard lock(script.mutex);
  // Appends behind answers not yet used; rejected text has left the queue as it was.
  for (auto& answer : parsed) script.answers.push_back(std::move(answer));
  return {};
}

kv::platform::Dialogs script_dialogs(DialogScript& script) {
  using kv::platform::ConfirmAnswer;
  using kv::platform::PathAnswer;
  using kv::platform::PathsAnswer;
  return kv::platform::Dialogs{
      .open = [&script](const kv::platform::OpenDialog& request) -> PathsAnswer {
        json answer = next_answer(script, "open", request.title);
        if (auto error = scripted_error(answer)) return tl::make_unexpected(*error);
        if (answer.is_null()) return std::nullopt;
        std::vector<std::filesystem::path> paths;
        if (answer.is_string()) {
          paths.emplace_back(answer.get<std::string>());
        } else if (answer.is_array()) {
          // An empty array gives an empty list, which differs from a cancel, and one element that
          // is not a string fails the whole dialog.
          for (const auto& path : answer) {
            if (!path.is_string()) return tl::make_unexpected(does_not_fit(answer));
            paths.emplace_back(path.get<std::string>());
          }
        } else {
          return tl::make_unexpected(does_not_fit(answer));
        }
        return paths;
      },
      .save = [&script](const kv::platform::SaveDialog& request) -> PathAnswer {
        json answer = next_answer(script, "save", request.title);
        if (auto error = scripted_error(answer)) return tl::make_unexpected(*error);
        if (answer.is_null()) return std::nullopt;
        if (!answer.is_string()) return tl::make_unexpected(does_not_fit(answer));
        return std::filesystem::path(answer.get<std::string>());
      },
      .confirm = [&script](const kv::platform::MessageDialog& request) -> ConfirmAnswer {
        json answer = next_answer(script, "confirm", request.title);
        if (auto error = scripted_error(answer)) return tl::make_unexpected(*error);
        // A cancel and a scripted false look alike to the caller.
        if (answer.is_null()) return false;
        if (!answer.is_boolean()) return tl::make_unexpected(does_not_fit(answer));
        return answer.get<bool>();
      },
  };
}

}  // namespace kvtool
