// The program's own window icon: the brand shield (the drawing of /brand/kestrel-shield-compact.svg, a
// gold-rimmed navy shield with a gold mark) drawn in code at the sizes desktops pick from, so the icon
// needs no image file, loader or theme at run time.
//
// Main thread only (GTK); draw_window_icon alone is safe from any thread.
#pragma once

#include <array>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

namespace kv::app {

// The sizes the window offers its icon in, square, in pixels; 32 is the one a task bar usually shows.
inline constexpr std::array<int, 6> kWindowIconSizes = {16, 24, 32, 48, 64, 256};

// The icon drawn at `size` by `size` pixels with an alpha channel (transparent around the shield); the
// caller owns the reference. nullptr when it cannot be drawn.
GdkPixbuf* draw_window_icon(int size);

// Gives `window` the icon at every size of kWindowIconSizes; a window whose icon cannot be drawn keeps
// none.
void set_window_icon(GtkWindow* window);

}  // namespace kv::app
