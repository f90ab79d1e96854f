/*
 * Ties the signals of one GTK window and its web view to plain callbacks. Each watch function that
 * keeps state allocates a record, hangs it on the widget as object data and hands it to its signal
 * handlers, so the record is freed with the widget. Events whose meaning depends on what follows
 * (a resize beside a maximise, a leave before a drop) wait for an idle callback, whose source id
 * stays in the record for cancelling. A file drag goes from motion to a request for its paths,
 * then to leave or drop.
 */
#include "app/main_window.h"

#include <cmath>
#include <deque>
#include <utility>

#include <gdk/gdkx.h>

namespace kv::app {
namespace {

// Rounds to the nearest whole number: 799.6 becomes 800, where the cast alone would give 799.
int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// --- the remembered size ------------------------------------------------------------------------------

struct FrameWatch {
  GtkWindow* window = nullptr;
  guint pending = 0;  // the idle save, while one is scheduled
};

// Sizes go out in physical pixels, GTK's logical size times the scale: 800 by 600 at scale 2 gives
// 1600 by 1200.
WindowState window_state(GtkWindow* window) {
  WindowState state;
  state.maximised = gtk_window_is_maximized(window);
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) {
    state.minimised = (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  state.scale = scale;
  state.physical_width = static_cast<double>(width) * scale;
  state.physical_height = static_cast<double>(height) * scale;
  return state;
}

gboolean save_frame_now(gpointer data) {
  auto* watch = static_cast<FrameWatch*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first and free_frame_watch
  // will not try to remove it again.
  watch->pending = 0;
  save_window_frame(window_state(watch->window));
  return G_SOURCE_REMOVE;
}

// A move or resize arrives with the state change that caused it (a maximise) in the same batch of
// display events; saving at idle priority sees the state after the whole batch.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* watch = static_cast<FrameWatch*>(data);
  // One idle save serves a whole run of events, because it reads the window's state when it runs,
  // not when it is scheduled.
  if (watch->pending == 0) watch->pending = g_idle_add(save_frame_now, watch);
  return FALSE;
}

// Runs when the window's object data is released; a save still scheduled would otherwise fire with
// a deleted record.
void free_frame_watch(gpointer data) {
  auto* watch = static_cast<FrameWatch*>(data);
  if (watch->pending != 0) g_source_remove(watch->pending);
  delete watch;
}

// --- focus --------------------------------------------------------------------------------------------

struct FocusWatch {
  std::function<void(bool)> on_focus;
  // Empty until the first report. An empty optional equals neither true nor false, so the first
  // focus event is passed on whichever way it goes.
  std::optional<bool> last;
};

void report_focus(FocusWatch* watch, bool focused) {
  if (watch->last == focused) return;
  watch->last = focused;
  watch->on_focus(focused);
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  report_focus(static_cast<FocusWatch*>(data), true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  report_focus(static_cast<FocusWatch*>(data), false);
  return FALSE;
}

// --- file drags ---------------------------------------------------------------------------------------

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// One question put to the drag's source. The reference keeps the context's address from being
// reused while the answer is awaited, which the pointer comparison in on_drag_data_received relies
// on.
struct DataRequest {
  GdkDragContext* context;  // holds a reference
  bool for_drop;
};

// Follows one drag at a time. The first motion sets current, but entered turns true only when the
// paths have arrived, so over and leave are reported only after an enter. Requests have their own
// queue because an answer can come in after its drag was forgotten.
struct DragWatch {
  WebKitWebView* view = nullptr;
  std::function<void(const WindowDrag&)> on_drag;
  GdkDragContext* current = nullptr;  // the drag this watch took; holds a reference
  bool entered = false;
  int x = 0, y = 0;
  guint pending_leave = 0;
  std::deque<DataRequest> requests;  // answers arrive in the order asked

  // Ends the current drag without reporting it, so a caller that owes a leave must look at entered
  // beforehand. Queued requests stay, since their answers are still to come.
  void forget_current() {
    if (pending_leave != 0) g_source_remove(pending_leave);
    pending_leave = 0;
    if (current) g_object_unref(current);
    current = nullptr;
    entered = false;
  }
  ~DragWatch() {
    forget_current();
    for (DataRequest& request : requests) g_object_unref(request.context);
  }
};

// A copy leaves the source's file alone; a link does too. A move would let the source delete it.
GdkDragAction safe_action(GdkDragContext* context) {
  const GdkDragAction offered = gdk_drag_context_get_actions(context);
  if (offered & GDK_ACTION_COPY) return GDK_ACTION_COPY;
  if (offered & GDK_ACTION_LINK) return GDK_ACTION_LINK;
  return static_cast<GdkDragAction>(0);
}

bool is_file_drag_from_outside(DragWatch* watch, GdkDragContext* context) {
  // The source widget is null for a drag from another program, so this turns away only drags begun
  // in the view itself.
  if (gtk_drag_get_source_widget(context) == GTK_WIDGET(watch->view)) return false;
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  }
  return false;
}

void request_paths(DragWatch* watch, GdkDragContext* context, bool for_drop, guint time) {
  // Queued before the question goes out, so that an answer delivered inside gtk_drag_get_data
  // already finds its entry.
  watch->requests.push_back(DataRequest{GDK_DRAG_CONTEXT(g_object_ref(context)), for_drop});
  gtk_drag_get_data(GTK_WIDGET(watch->view), context, uri_list_atom(), time);
}

void report(DragWatch* watch, DragPhase phase, std::vector<std::filesystem::path> paths = {}) {
  watch->on_drag(WindowDrag{phase, std::move(paths), watch->x, watch->y});
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* watch = static_cast<DragWatch*>(data);
  if (context != watch->current) {
    if (!is_file_drag_from_outside(watch, context)) return FALSE;  // the page's own drag
    // The old drag's leave goes out while x, y and entered still describe it; the next calls
    // overwrite them.
    if (watch->current && watch->entered) report(watch, DragPhase::leave);
    watch->forget_current();
    watch->current = GDK_DRAG_CONTEXT(g_object_ref(context));
    watch->x = x;
    watch->y = y;
    request_paths(watch, context, false, time);
  } else {
    if (watch->pending_leave != 0) g_source_remove(watch->pending_leave);
    watch->pending_leave = 0;
    const bool moved = x != watch->x || y != watch->y;
    watch->x = x;
    watch->y = y;
    if (watch->entered && moved) report(watch, DragPhase::over);
  }
  gdk_drag_status(context, safe_action(context), time);
  return TRUE;
}

gboolean report_leave(gpointer data) {
  auto* watch = static_cast<DragWatch*>(data);
  // The idle source ends with this call, so forget_current must not find its id and remove it.
  watch->pending_leave = 0;
  const bool entered = watch->entered;
  watch->forget_current();
  if (entered) report(watch, DragPhase::leave);
  return G_SOURCE_REMOVE;
}

// The toolkit also sends a leave right before a drop; the leave is reported only when no drop follows.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* watch = static_cast<DragWatch*>(data);
  if (context != watch->current) return;
  // The web view was not told of this drag, so its own handler must not hear of the leave either.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (watch->pending_leave == 0) watch->pending_leave = g_idle_add(report_leave, watch);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* watch = static_cast<DragWatch*>(data);
  if (context != watch->current) return FALSE;
  if (watch->pending_leave != 0) g_source_remove(watch->pending_leave);
  watch->pending_leave = 0;
  watch->x = x;
  watch->y = y;
  // With neither copy nor link on offer the drop is finished as failed, and the callback gets a
  // leave, if it had an enter, in place of a drop.
  if (safe_action(context) == 0) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    report_leave(watch);
    return TRUE;
  }
  request_paths(watch, context, true, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto* watch = static_cast<DragWatch*>(data);
  if (watch->requests.empty() || watch->requests.front().context != context) return;  // the page's own drag
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // The entry leaves the queue even when its drag is over, or the next answer would be compared
  // with the wrong request.
  const bool for_drop = watch->requests.front().for_drop;
  g_object_unref(watch->requests.front().context);
  watch->requests.pop_front();

  std::vector<std::filesystem::path> paths;
  // A failed transfer has a negative length and yields no paths, as an empty one does.
  const gint length = gtk_selection_data_get_length(selection);
  if (length > 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
    paths = paths_from_uri_list(std::string_view(bytes, static_cast<std::size_t>(length)));
  }
  if (context != watch->current) return;  // an answer for a drag that has already left
  if (for_drop) {
    watch->forget_current();
    // The drop counts as successful only if at least one path was read. The second flag stays
    // FALSE so that the source is not told to delete its data.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    report(watch, DragPhase::drop, std::move(paths));
  } else if (!watch->entered) {
    watch->entered = true;
    report(watch, DragPhase::enter, std::move(paths));
  }
}

enum class HistoryStep { none, back, forward };

// Takes the step if the view can make it; the event is the view's either way.
gboolean step_through_history(WebKitWebView* view, HistoryStep step) {
  if (step == HistoryStep::back && webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
  if (step == HistoryStep::forward && webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
  return step == HistoryStep::none ? FALSE : TRUE;
}

gboolean on_history_key(GtkWidget*, GdkEventKey* event, gpointer view) {
  // The mask drops Caps Lock and Num Lock, so the shortcut works with either on. The equality
  // tests below then ask for Alt alone: Alt+Shift+Left goes on to the page.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  HistoryStep step = HistoryStep::none;
  if (modifiers == GDK_MOD1_MASK && (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left)) {
    step = HistoryStep::back;
  } else if (modifiers == GDK_MOD1_MASK && (event->keyval == GDK_KEY_Right || event->keyval == GDK_KEY_KP_Right)) {
    step = HistoryStep::forward;
  }
  return step_through_history(WEBKIT_WEB_VIEW(view), step);
}

constexpr guint kBackButton = 8;
constexpr guint kForwardButton = 9;

gboolean on_history_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
  // A double click sends GDK_2BUTTON_PRESS besides its two presses; counting that as well would
  // add a third step.
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  HistoryStep step = HistoryStep::none;
  if (event->button == kBackButton) step = HistoryStep::back;
  if (event->button == kForwardButton) step = HistoryStep::forward;
  return step_through_history(WEBKIT_WEB_VIEW(widget), step);
}

}  // namespace

std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  // The toolkit measures in logical units with a whole-number scale; the physical size is their product.
  const double scale = gdk_monitor_get_scale_factor(monitor);
  // A monitor of 1920 by 1080 logical units at scale 2 comes out as 3840 by 2160.
  return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale};
}

void apply_placement(GtkWindow* window, const Placement& placement) {
  if (placement.maximise) {
    gtk_window_maximize(window);
    return;
  }
  // Lifts any centring rule set on the window earlier, so that the position given below is the one
  // that counts.
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  // The values are rounded but not scaled: GTK takes logical units here, so the placement must
  // already be in them.
  gtk_window_resize(window, to_pixels(placement.size.width), to_pixels(placement.size.height));
  gtk_window_move(window, to_pixels(placement.x), to_pixels(placement.y));
}

void watch_window_frame(GtkWindow* window) {
  auto* watch = new FrameWatch{window, 0};
  // The window owns the record from here on. Setting the same key again would free it while its
  // handler stays connected, so call this once per window.
  g_object_set_data_full(G_OBJECT(window), "kv-frame-watch", watch, free_frame_watch);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), watch);
}

void watch_focus(GtkWindow* window, std::function<void(bool focused)> on_focus) {
  auto* watch = new FocusWatch{std::move(on_focus), std::nullopt};
  g_object_set_data_full(G_OBJECT(window), "kv-focus-watch", watch,
                         [](gpointer data) { delete static_cast<FocusWatch*>(data); });
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), watch);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), watch);
}

void watch_file_drags(WebKitWebView* view, std::function<void(const WindowDrag&)> on_drag) {
  auto* watch = new DragWatch;
  watch->view = view;
  watch->on_drag = std::move(on_drag);
  g_object_set_data_full(G_OBJECT(view), "kv-drag-watch", watch,
                         [](gpointer data) { delete static_cast<DragWatch*>(data); });
  // Connected handlers run before the web view's own: returning TRUE or stopping the emission keeps a
  // file drag away from the page, which would otherwise try to load the file.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), watch);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), watch);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), watch);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), watch);
}

void bring_to_front(GtkWindow* window) {
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  // The user just launched the program again: that launch is the request, so it carries the time now
  // and the window manager's focus-stealing guard lets the window forward.
  if (surface && GDK_IS_X11_WINDOW(surface)) time = gdk_x11_get_server_time(surface);
  gtk_window_present_with_time(window, time);
}

void watch_history_steps(GtkWindow* window, WebKitWebView* view) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_history_key), view);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_history_button), nullptr);
}

}  // namespace kv::app
