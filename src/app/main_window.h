// The GTK side of window "main" beyond its page: its size and place on the primary monitor when it is
// built, the remembered size saved as it is resized or moved, its focus changes, files dragged onto its
// web view, back and forward keys and buttons, and bringing it to the front. The decisions live in
// window_frame.h and window_events.h; this file only asks GTK and tells it.
//
// Main thread only. Every watcher lives as long as the widget it watches.
#pragma once

#include <functional>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/window_events.h"
#include "app/window_frame.h"

namespace kv::app {

// The primary monitor in physical pixels with its scale factor; nullopt when the display names none.
std::optional<Monitor> primary_monitor();

// Gives a window that is not shown yet its place: maximised, or sized and placed as `placement` says.
void apply_placement(GtkWindow* window, const Placement& placement);

// Saves the window's size to window-frame.json after each resize or move (once the events of one
// change have all arrived, so a maximise is seen as such).
void watch_window_frame(GtkWindow* window);

// Calls `on_focus(true)` when the window gains the focus and `on_focus(false)` when it loses it.
void watch_focus(GtkWindow* window, std::function<void(bool focused)> on_focus);

// Takes every drag of files that comes from outside the web view (so the page never loads a dropped
// file) and reports it to `on_drag`: enter with the paths, over, drop with the paths, leave. Drags that
// start in the page itself stay the page's own. A drop is accepted as a copy, never as a move.
void watch_file_drags(WebKitWebView* view, std::function<void(const WindowDrag&)> on_drag);

// Unminimises, shows and focuses the window.
void bring_to_front(GtkWindow* window);

// Back and forward through the pages seen in `view`, as a browser does: Alt+Left and the mouse's back
// button (8) go back, Alt+Right and its forward button (9) go forward. Keys are taken at `window`, before
// the page sees them. Only the program's own pages load in the view, so the steps stay within them.
void watch_history_steps(GtkWindow* window, WebKitWebView* view);

}  // namespace kv::app
