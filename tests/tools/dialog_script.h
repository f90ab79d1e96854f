// Dialogs for the command tool that answer from a script instead of asking anyone.
//
// The script is a JSON array; its elements answer the dialogs in the order they are shown:
//   null            the user cancels (a message dialog answers Cancel)
//   "path"          an open dialog chooses that one path; a save dialog saves there
//   ["a", "b"]      an open dialog chooses these paths
//   true / false    a message dialog answers OK / Cancel
//   {"error": "t"}  the dialog fails with the text t
// When the script runs out every further dialog is cancelled. Safe to use from any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/dialogs.h"

namespace kvtool {

// The answer of a dialog whose script element does not fit its kind.
inline constexpr const char* kScriptDoesNotFit = "The dialog script has no answer of this kind: ";

struct DialogScript {
  std::mutex mutex;
  std::deque<nlohmann::json> answers;
  // Told of each dialog shown ("open", "save" or "confirm", and its title).
  std::function<void(const std::string& kind, const std::string& title)> on_shown;
};

// Fills `script` from the JSON text of an array; a text that is not one fails with a reason.
tl::expected<void, std::string> load_dialog_script(DialogScript& script, const std::string& json_text);

// Dialogs that answer from `script` (which must outlive them).
kv::platform::Dialogs script_dialogs(DialogScript& script);

}  // namespace kvtool
