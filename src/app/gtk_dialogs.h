// The native dialogs of the window: GTK's file choosers (through the desktop's portal where there is
// one) and a message box, shown on the main loop for a command body that waits on its blocking-pool
// thread until the user answers.
//
// The functions of the returned Dialogs may be called from any thread except the GTK main thread
// (a body never runs there); called there, or when a dialog goes away without an answer, they answer
// kDialogChannelClosed instead of waiting forever.
#pragma once

#include <functional>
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

// Dialogs parented to the window that `parent` names at the moment each dialog opens (may be null).
// Call it on the GTK main thread: that thread is the one the dialogs refuse to wait on.
platform::Dialogs make_gtk_dialogs(std::function<GtkWindow*()> parent);

}  // namespace kv::app
