// Driving the pages of a real window from a test: spin the main loop until something holds, and run
// an async function body in the page for its JSON value.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kvtest {

template <typename Done>
bool spin_until(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The first visible toplevel of `type`; nullptr while there is none.
inline GtkWidget* find_dialog(GType type) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = toplevels; item && !found; item = item->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// The paths a file chooser would answer if it were accepted now.
inline std::vector<std::filesystem::path> chooser_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) paths.emplace_back(static_cast<char*>(item->data));
  g_slist_free_full(names, g_free);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Accepts a native file dialog once it would answer `expected`. The chooser loads its folder and applies
// a selection asynchronously: an accept sent before that is ignored (an open dialog with nothing
// selected stays open) or answers the folder it showed before. `choose` (already applied by the caller)
// is applied again now and then while waiting, since a selection made before the folder finished
// loading can be dropped.
inline bool accept_chooser(GtkWidget* dialog, std::vector<std::filesystem::path> expected,
                           const std::function<void(GtkFileChooser*)>& choose = {}) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  std::sort(expected.begin(), expected.end());
  auto chosen_at = std::chrono::steady_clock::now();
  const bool ready = spin_until([&] {
    if (chooser_paths(chooser) == expected) return true;
    if (choose && std::chrono::steady_clock::now() - chosen_at > std::chrono::milliseconds(250)) {
      choose(chooser);
      chosen_at = std::chrono::steady_clock::now();
    }
    return false;
  });
  EXPECT_TRUE(ready) << "the file dialog never held the chosen paths";
  if (ready) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return ready;
}

// What an async function body run in the page gave: its value as JSON text, or why it gave none.
struct PageOutcome {
  std::optional<std::string> json;  // nullopt when the script threw or did not finish
  std::string error;
};

inline PageOutcome page_outcome(WebKitWebView* view, const std::string& body) {
  struct Pending {
    bool done = false;
    PageOutcome outcome;
  } pending;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* text = jsc_value_to_json(value, 0);
          out->outcome.json = text ? text : "undefined";
          g_free(text);
          g_object_unref(value);
        } else {
          out->outcome.error = error ? error->message : "unknown";
          g_clear_error(&error);
        }
        out->done = true;
      },
      &pending);
  if (!spin_until([&] { return pending.done; }, std::chrono::milliseconds(5000))) {
    pending.outcome.error = "the script did not finish";
  }
  return pending.outcome;
}

// The value of an async function body run in the page, as JSON text; the error text when it threw.
inline std::string run_in_page(WebKitWebView* view, const std::string& body) {
  PageOutcome outcome = page_outcome(view, body);
  return outcome.json ? *outcome.json : "error: " + outcome.error;
}

// The view's web context accepts the certificate in `pem` for 127.0.0.1, and nothing else, so its pages
// can reach a test's own HTTPS server there.
inline bool trust_loopback_certificate(WebKitWebView* view, const std::filesystem::path& pem) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(pem.c_str(), &error);
  if (!certificate) {
    ADD_FAILURE() << "the certificate did not load: " << (error ? error->message : "");
    g_clear_error(&error);
    return false;
  }
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, "127.0.0.1");
  g_object_unref(certificate);
  return true;
}

// Page helpers: fill a field the way typing does (so the page's own state sees it), and find a button
// by its text.
inline constexpr const char* kPageHelpers = R"(
  const fill = (selector, text) => {
    const field = document.querySelector(selector);
    const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, text);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const button = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
)";

}  // namespace kvtest
