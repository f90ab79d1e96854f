#include "app/window_icon.h"

#include <cairo.h>

namespace kv::app {
namespace {

// The brand's colours, as in the shield drawing of the pages.
constexpr double kNavy[] = {0x14 / 255.0, 0x26 / 255.0, 0x41 / 255.0};
constexpr double kGold[] = {0xF2 / 255.0, 0xB4 / 255.0, 0x41 / 255.0};

// The shield in the drawing's own units (30 by 38), centred in a 40 by 40 square.
void draw_shield(cairo_t* cr, int size) {
  cairo_scale(cr, size / 40.0, size / 40.0);
  cairo_translate(cr, 5, 1);
  // Small icons get heavier lines, or the rim and mark vanish into the body.
  const double weight = size <= 24 ? 1.5 : 1.0;

  cairo_move_to(cr, 15, 1);
  cairo_line_to(cr, 28, 6);
  cairo_line_to(cr, 28, 18);
  cairo_curve_to(cr, 28, 27, 22, 33, 15, 37);
  cairo_curve_to(cr, 8, 33, 2, 27, 2, 18);
  cairo_line_to(cr, 2, 6);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, kNavy[0], kNavy[1], kNavy[2]);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, kGold[0], kGold[1], kGold[2]);
  cairo_set_line_width(cr, 2 * weight);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);

  cairo_move_to(cr, 9, 12);
  cairo_line_to(cr, 15, 18);
  cairo_line_to(cr, 21, 12);
  cairo_move_to(cr, 15, 18);
  cairo_line_to(cr, 15, 28);
  cairo_set_line_width(cr, 2.4 * weight);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
}

}  // namespace

GdkPixbuf* draw_window_icon(int size) {
  if (size <= 0) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  draw_shield(cr, size);
  const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // Converts cairo's premultiplied native-endian pixels into the pixbuf's straight RGBA.
  GdkPixbuf* icon = drawn ? gdk_pixbuf_get_from_surface(surface, 0, 0, size, size) : nullptr;
  cairo_surface_destroy(surface);
  return icon;
}

void set_window_icon(GtkWindow* window) {
  GList* icons = nullptr;
  for (int size : kWindowIconSizes) {
    GdkPixbuf* icon = draw_window_icon(size);
    if (!icon) {
      g_list_free_full(icons, g_object_unref);
      return;
    }
    icons = g_list_append(icons, icon);
  }
  gtk_window_set_icon_list(window, icons);  // takes references of its own
  g_list_free_full(icons, g_object_unref);
}

}  // namespace kv::app
