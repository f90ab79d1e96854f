// The native dialogs of the window: GTK's file choosers (through the desktop's portal where there is
// one) and a message box, shown on the main loop for a command body that waits on its blocking-pool
// thread until the user answers.
//
// The functions of the returned Dialogs may be called from any thread except the GTK main thread
// (a body never runs there); called there, or when a dialog goes away without an answer, they answer
// kDialogChannelClosed instead of waiting forever.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "platform/dialogs.h"

namespace kv::app {

// A message box with OK, or with OK and Cancel.
struct MessageBox {
  std::string title;
  std::string message;
  GtkMessageType type = GTK_MESSAGE_INFO;
  bool with_cancel = false;
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
};

// Shows `box` modal on `parent` (may be null) and returns at once; main thread only. `answered` gets,
// once, whether OK was chosen (closing the box by its frame is Cancel). A box destroyed without any
// answer (its parent went away) drops `answered` uncalled.
void show_message_box(GtkWindow* parent, const MessageBox& box, std::function<void(bool ok)> answered);

// The message type a confirmation of `kind` shows: a warning sign for MessageKind::warning, a question
// for MessageKind::info.
GtkMessageType confirm_message_type(platform::MessageKind kind);

// The path a "file:" URI names on this machine: its unescaped path when it has no host or the host
// "localhost" (in any case); nullopt for another host (a file on another machine, whose path here
// would name an unrelated local file) or for what is not a valid "file:" URI.
std::optional<std::filesystem::path> local_path_of_file_uri(const char* uri);

// The local path of a file chosen in a file chooser; nullopt when it names none: a "file:" URI goes
// through local_path_of_file_uri, another scheme (a desktop mount) gives the path GIO maps it to.
std::optional<std::filesystem::path> chosen_local_path(GFile* file);

// Dialogs parented to the window that `parent` names at the moment each dialog opens (may be null).
// Call it on the GTK main thread: that thread is the one the dialogs refuse to wait on.
platform::Dialogs make_gtk_dialogs(std::function<GtkWindow*()> parent);

}  // namespace kv::app
