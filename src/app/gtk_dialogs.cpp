/*
 * Shows GTK dialogs on the main loop while the calling thread waits for the answer. Each function
 * made by make_gtk_dialogs passes a lambda to on_main_loop, which queues it as an idle job and
 * blocks on a future; the lambda opens a chooser or message box whose "response" handler fulfils
 * the promise. Ownership carries the failure case: the answer callback holds the job, so when GTK
 * frees a handler that was never called, the promise breaks and the waiting thread wakes.
 */
#include "app/gtk_dialogs.h"

#include <cctype>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace kv::app {
namespace {

using platform::ConfirmAnswer;
using platform::FileFilter;
using platform::PathAnswer;
using platform::PathsAnswer;

// Runs `show` on the main loop and waits for the answer it hands to its `answer` callback. The job lives
// only as long as the main loop holds it (in the idle source, then in the dialog's `answer`), so a dialog
// that goes away without answering breaks the promise instead of leaving the caller waiting.
template <typename Answer>
Answer on_main_loop(std::thread::id main_thread, std::function<void(std::function<void(Answer)>)> show) {
  // Waiting here would block the very loop that has to show the dialog, so the call is refused at
  // once.
  if (std::this_thread::get_id() == main_thread) {
    return tl::make_unexpected(std::string(platform::kDialogChannelClosed));
  }
  // Shared between the waiting thread and the main loop. `answered` needs no lock because the
  // callbacks that touch it run on the main loop only.
  struct Job {
    std::function<void(std::function<void(Answer)>)> show;
    std::promise<Answer> answer;
    bool answered = false;
  };
  auto job = std::make_shared<Job>();
  job->show = std::move(show);
  // Taken before the job is moved into the idle source. This thread must keep no reference to the
  // job, or an abandoned promise would never break and get() would wait forever.
  std::future<Answer> future = job->answer.get_future();
  // g_idle_add, not g_main_context_invoke: the latter runs the dialog right here when the loop is idle.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Copies the pointer, because the idle source's holder is deleted once the source is
        // removed; from then on the answer callback keeps the job alive.
        auto job = *static_cast<std::shared_ptr<Job>*>(data);
        job->show([job](Answer answer) {
          // A second set_value would throw std::future_error inside a GTK callback, so later
          // answers are dropped.
          if (job->answered) return;
          job->answered = true;
          job->answer.set_value(std::move(answer));
        });
        // Shows the dialog once; returning the opposite value would open another on each pass of
        // the loop.
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(std::move(job)), [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  try {
    // A promise destroyed without a value arrives here as std::future_error and becomes the
    // closed-channel answer.
    return future.get();
  } catch (const std::future_error&) {
    return tl::make_unexpected(std::string(platform::kDialogChannelClosed));
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& wanted : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      // Patterns are case-sensitive, so "pdf" is added as both "*.pdf" and "*.PDF".
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
      gtk_file_filter_add_pattern(filter, ("*." + upper(extension)).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Shows `native` and hands the chosen files (or nullopt on cancel) to `done`.
void run_chooser(GtkFileChooserNative* native, std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
  using Done = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;
  // GTK owns the heap copy of `done` and deletes it with the signal connection, whether or not a
  // response ever came.
  g_signal_connect_data(
      native, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* done = static_cast<Done*>(data);
        // Stays nullopt on anything but acceptance, so a cancelled dialog differs from an accepted
        // one whose files have no local path, which gives an empty list.
        std::optional<std::vector<std::filesystem::path>> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          chosen.emplace();
          GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
          for (GSList* item = files; item; item = item->next) {
            if (auto path = chosen_local_path(G_FILE(item->data))) chosen->push_back(std::move(*path));
          }
          // The list and a reference to each of its files belong to the caller, so both are
          // released together.
          g_slist_free_full(files, g_object_unref);
        }
        (*done)(std::move(chosen));
        *done = [](auto) {};
        // Drops the reference obtained when the chooser was created. `done` was replaced just
        // before, which lets go of the waiting job and makes a repeated response harmless.
        g_object_unref(dialog);
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags{});
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Frees a GLib string when it goes out of scope.
struct GFreeText {
  // Null is a valid content, since g_free ignores it; copying is deleted because two owners would
  // free the same text twice.
  explicit GFreeText(gchar* owned = nullptr) : text(owned) {}
  GFreeText(const GFreeText&) = delete;
  GFreeText& operator=(const GFreeText&) = delete;
  ~GFreeText() { g_free(text); }
  gchar* text;
};

}  // namespace

GtkMessageType confirm_message_type(platform::MessageKind kind) {
  return kind == platform::MessageKind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION;
}

std::optional<std::filesystem::path> local_path_of_file_uri(const char* uri) {
  if (!uri) return std::nullopt;
  // Filled in through its address by the next line, and left null when the URI names no host.
  GFreeText hostname;
  GFreeText path{g_filename_from_uri(uri, &hostname.text, nullptr)};
  if (!path.text) return std::nullopt;
  if (hostname.text && *hostname.text != '\0' && g_ascii_strcasecmp(hostname.text, "localhost") != 0) return std::nullopt;
  return std::filesystem::path(path.text);
}

std::optional<std::filesystem::path> chosen_local_path(GFile* file) {
  // File URIs are read from their text so that the host can be checked; g_file_get_path alone
  // would not report it.
  if (g_file_has_uri_scheme(file, "file")) {
    GFreeText uri{g_file_get_uri(file)};
    return local_path_of_file_uri(uri.text);
  }
  GFreeText path{g_file_get_path(file)};
  if (!path.text) return std::nullopt;
  return std::filesystem::path(path.text);
}

void show_message_box(GtkWindow* parent, const MessageBox& box, std::function<void(bool ok)> answered) {
  // The message goes in as an argument to "%s", so a percent sign in it is shown and not read as a
  // format. No stock buttons are requested, because the labels come from `box`.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             box.type, GTK_BUTTONS_NONE, "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  if (box.with_cancel) gtk_dialog_add_button(GTK_DIALOG(dialog), box.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), box.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  using Answered = std::function<void(bool)>;
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* answered = static_cast<Answered*>(data);
        // Moving the callback out first leaves an empty one for any repeated response, and lets
        // the box be destroyed before the caller's code runs.
        Answered once = std::exchange(*answered, [](bool) {});  // a box answers once
        gtk_widget_destroy(GTK_WIDGET(self));
        // Closing the frame sends a delete-event response, which differs from OK and therefore
        // reports false.
        once(response == GTK_RESPONSE_OK);
      }),
      new Answered(std::move(answered)), [](gpointer data, GClosure*) { delete static_cast<Answered*>(data); },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

platform::Dialogs make_gtk_dialogs(std::function<GtkWindow*()> parent) {
  // Recorded now and copied into each function, so on_main_loop can recognise a call from this
  // thread later.
  const std::thread::id main_thread = std::this_thread::get_id();
  platform::Dialogs dialogs;
  dialogs.open = [parent, main_thread](const platform::OpenDialog& request) -> PathsAnswer {
    return on_main_loop<PathsAnswer>(main_thread, [parent, request](std::function<void(PathsAnswer)> answer) {
      const GtkFileChooserAction action =
          request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* native =
          gtk_file_chooser_native_new(request.title.c_str(), parent ? parent() : nullptr, action, "_Open", "_Cancel");
      // Folder selection is limited to one folder, even when the request asks for several, and
      // takes no filters.
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), request.multiple && !request.folder);
      if (!request.folder) add_filters(GTK_FILE_CHOOSER(native), request.filters);
      run_chooser(native, [answer](auto chosen) { answer(PathsAnswer(std::move(chosen))); });
    });
  };
  dialogs.save = [parent, main_thread](const platform::SaveDialog& request) -> PathAnswer {
    return on_main_loop<PathAnswer>(main_thread, [parent, request](std::function<void(PathAnswer)> answer) {
      GtkFileChooserNative* native = gtk_file_chooser_native_new(
          request.title.c_str(), parent ? parent() : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
      if (!request.file_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), request.file_name.c_str());
      add_filters(GTK_FILE_CHOOSER(native), request.filters);
      run_chooser(native, [answer](auto chosen) {
        // A save accepted without a local path is answered like a cancelled one; this test also
        // guards front() on an empty list.
        if (!chosen || chosen->empty()) return answer(PathAnswer(std::nullopt));
        answer(PathAnswer(chosen->front()));
      });
    });
  };
  dialogs.confirm = [parent, main_thread](const platform::MessageDialog& request) -> ConfirmAnswer {
    return on_main_loop<ConfirmAnswer>(main_thread, [parent, request](std::function<void(ConfirmAnswer)> answer) {
      // The last value adds the Cancel button. Labels start as "OK" and "Cancel" and are replaced
      // only by non-empty ones.
      MessageBox box{request.title, request.message, confirm_message_type(request.kind), true};
      if (!request.ok_label.empty()) box.ok_label = request.ok_label;
      if (!request.cancel_label.empty()) box.cancel_label = request.cancel_label;
      show_message_box(parent ? parent() : nullptr, box, [answer](bool ok) { answer(ConfirmAnswer(ok)); });
    });
  };
  return dialogs;
}

}  // namespace kv::app
