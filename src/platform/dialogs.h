// The native dialogs a command body may show: open (files or a folder), save, and a two-button message.
//
// A plain record of functions so the window can install the GTK dialogs and tests a scripted double.
// Each call blocks its (blocking-pool) caller until the user answers; every function is safe to call
// from any thread. A dialog answers a path, a cancel (nullopt / false), or an error text.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kv::platform {

struct FileFilter {
  std::string name;                     // "Media"
  std::vector<std::string> extensions;  // without dots: "mp4", "jpg"
};

struct OpenDialog {
  std::string title;
  bool folder = false;    // choose a folder instead of files
  bool multiple = false;  // several files at once
  std::vector<FileFilter> filters;
};

struct SaveDialog {
  std::string title;
  std::string file_name;  // proposed name
  std::vector<FileFilter> filters;
};

// How a message box looks: a plain question, or a warning for a step that cannot be undone.
enum class MessageKind { info, warning };

struct MessageDialog {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
  MessageKind kind = MessageKind::info;
};

// The error text of a dialog whose answer never arrives.
inline constexpr const char* kDialogChannelClosed = "receiving on a closed channel";

using PathsAnswer = tl::expected<std::optional<std::vector<std::filesystem::path>>, std::string>;
using PathAnswer = tl::expected<std::optional<std::filesystem::path>, std::string>;
using ConfirmAnswer = tl::expected<bool, std::string>;

struct Dialogs {
  std::function<PathsAnswer(const OpenDialog&)> open;
  std::function<PathAnswer(const SaveDialog&)> save;
  std::function<ConfirmAnswer(const MessageDialog&)> confirm;
};

// A test double: answers are queued ahead of time and every request is recorded.
// An empty queue answers as a dialog whose channel closed.
struct ScriptedDialogs {
  std::mutex mutex;
  std::deque<PathsAnswer> open_answers;
  std::deque<PathAnswer> save_answers;
  std::deque<ConfirmAnswer> confirm_answers;
  std::vector<OpenDialog> opened;
  std::vector<SaveDialog> saved;
  std::vector<MessageDialog> confirmed;

  // Dialogs that read from and record into this script (which must outlive them).
  Dialogs dialogs();
};

}  // namespace kv::platform
