// The native dialogs of the window: GTK's file choosers (through the desktop's portal where there is
// one) and a message box, shown on the main loop for a command body that waits on its blocking-pool
// thread until the user answers.
//
// The functions of the returned Dialogs may be called from any thread except the GTK main thread
// (a body never runs there); called there, or when a dialog goes away without an answer, they answer
// kDialogChannelClosed instead of waiting forever.
#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "platform/dialogs.h"

namespace kv::app {

// Dialogs parented to the window that `parent` names at the moment each dialog opens (may be null).
// Call it on the GTK main thread: that thread is the one the dialogs refuse to wait on.
platform::Dialogs make_gtk_dialogs(std::function<GtkWindow*()> parent);

}  // namespace kv::app
