// The shell in a real window (run on a private X display by with-display.sh): the embedded pages render,
// a page's call reaches the real command frame and comes back, events and answers arrive in order, and
// the channel, the built-in commands and the navigation rules refuse what they must.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include "app/config.h"
#include "app/gtk_dialogs.h"
#include "app/shell.h"
#include "commands/app.h"
#include "commands/command_table.h"
#include "commands/frame.h"
#include "page_driver.h"
#include "support/temp_dir.h"
#include "vault/welcome_samples.h"

namespace {

using kv::commands::App;
using kv::commands::CommandFrame;
using kv::commands::CommandTable;
using kv::commands::Context;
using kv::commands::Json;
using kv::commands::Reply;
using kvtest::find_dialog;
using kvtest::page_outcome;
using kvtest::spin_until;

// Runs the real shell with a command table that each test supplies. Tests reach the page through
// page_outcome or invoke, and spin_until keeps the GTK main loop turning while they wait; without
// it neither the page nor the dialogs would make progress.
class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, so a run without a display reports skipped tests
    // instead of failures.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through with-display.sh)";
    // Points both per-user data folders into this test's temporary directory before a shell is
    // built, so nothing is read from or written to the real ones. The next test's set-up
    // overwrites the values.
    setenv("LOCALAPPDATA", (temp_.path() / "local").c_str(), 1);
    setenv("APPDATA", (temp_.path() / "roaming").c_str(), 1);
    // gtk_init_check reports a display that cannot be opened, where gtk_init would end the whole
    // test program.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // Opens the window on `path` with the commands of `table` and waits until the page has rendered.
  void open(CommandTable table, const std::string& path = "/") {
    // Unlike the settings of the other window tests, these start empty and get only the two hosts,
    // both under the reserved .invalid name that never resolves.
    kv::platform::Settings settings;
    settings.backend_host = "backend.invalid";
    settings.maker_web_host = "maker.invalid";
    context_ = kv::app::build_context(settings, kv::app::embedded_site());
    kv::commands::FrameOptions options;
    // The order matters: the shell is built on the context, the app and the frame, and only an
    // existing shell can supply the event sink. The sink is set before the window opens, so
    // commands can emit events from the page's first call on.
    frame_.emplace(app_, std::move(table), options);
    shell_.emplace(*context_, app_, *frame_);
    app_.events = shell_->events();
    ASSERT_TRUE(shell_->open_main_window(nullptr, path).has_value());
    // The end of loading only means that the document has arrived. The page's script still has to
    // draw its content, so a second wait looks for the main element.
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view()); }));
    bool rendered = spin_until([&] {
      auto ready = page_outcome(view(), "return !!document.querySelector('main');");
      return ready.json == "true";
    });
    // ADD_FAILURE records the failure without stopping the test and adds the page's address and
    // markup, or the script error if even those cannot be read.
    if (!rendered) {
      auto html = page_outcome(view(), "return location.href + ' ' + document.documentElement.outerHTML;");
      ADD_FAILURE() << "the page never rendered: " << html.json.value_or(html.error);
    }
  }

  WebKitWebView* view() { return shell_->web_view(); }

  // The outcome of `invoke(name, args)` in the page: {"ok":true,"value":...} or {"ok":false,"value":...}.
  Json invoke(const std::string& name, const std::string& args_json) {
    // The script catches a rejection and returns it as an ordinary value, so refused calls can be
    // compared like successful ones. The command name is escaped as a string, but args_json is
    // pasted in as it stands and must be a valid JavaScript expression such as {}.
    const std::string body = "try { return {ok: true, value: await window.__KESTREL_INTERNALS__.invoke(" +
                             Json(name).dump() + ", " + args_json +
                             ")}; } catch (e) { return {ok: false, value: e}; }";
    auto outcome = page_outcome(view(), body);
    EXPECT_TRUE(outcome.json.has_value()) << outcome.error;
    // If the script gave no result, the check above has already failed, and parsing "null" gives
    // the caller a null value instead of an exception.
    return Json::parse(outcome.json.value_or("null"));
  }

  // Members are destroyed in reverse order: the shell goes first, before the frame, the context
  // and the app it was built on, and the temporary folder goes last. Keep this order when adding
  // members.
  kvtest::TempDir temp_;
  App app_;
  std::optional<kv::app::Context> context_;
  std::optional<CommandFrame> frame_;
  std::optional<kv::app::Shell> shell_;
};

TEST_F(ShellWindow, ShowsTheHomeRouteInAWindowTitledKestrelVault) {
  open(CommandTable{});
  EXPECT_STREQ(gtk_window_get_title(shell_->window()), "KestrelVault");
  // The window was opened on "/", so this address also shows that the start page redirects to
  // /home.
  EXPECT_EQ(page_outcome(view(), "return location.href;").json, "\"kestrel://localhost/home\"");
  EXPECT_EQ(page_outcome(view(), "return document.title;").json, "\"Home · KestrelVault\"");
  EXPECT_EQ(page_outcome(view(), "return history.length;").json, "1") << "the redirect of / adds no entry";
}

TEST_F(ShellWindow, TheWindowCarriesTheProgramsIconAtEverySize) {
  open(CommandTable{});
  // The caller owns the returned list but not the pixbufs in it, so only the list is freed. The
  // comparison below fixes the order of the sizes as well as their values.
  GList* icons = gtk_window_get_icon_list(shell_->window());
  std::vector<int> sizes;
  for (GList* item = icons; item; item = item->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(item->data)));
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));

  // What the window manager reads: the icons as the window's _NET_WM_ICON property.
  const std::string window_id = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(shell_->window()))));
  gchar* out = nullptr;
  gint status = 0;
  // The property is an array of 32-bit numbers in which each icon starts with its width and
  // height, and 32c prints them as decimals. The text must therefore begin with "16, 16," for the
  // smallest icon.
  const std::string command = "xprop -id " + window_id + " -notype 32c _NET_WM_ICON";
  // Runs xprop to its end and collects its output. The out pointer stays null if nothing was
  // captured, which the next line turns into an empty string.
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr));
  const std::string property = out ? out : "";
  g_free(out);
  EXPECT_TRUE(property.starts_with("_NET_WM_ICON = 16, 16,")) << property.substr(0, 200);
}

TEST_F(ShellWindow, APageCallRoundTripsThroughTheCommandFrame) {
  CommandTable table;
  // The listed keys are matched to the parameters after the context, in order. The body changes
  // both values, 41 to 42 and the title with a check mark added, so the answer cannot be a plain
  // echo of the request.
  table.add("echo_note", {"title", "count"}, [](Context&, std::string title, std::uint32_t count) -> Reply {
    return kv::commands::json_reply(Json{{"title", title + " ✓"}, {"count", count + 1}});
  });
  table.add("refuse", [](Context&) -> Reply { return kv::commands::error_reply("The package is not in this Archive."); });
  // The table is moved into the frame, so every command has to be added before this call.
  open(std::move(table));

  // Quotes and letters outside ASCII must survive both directions, and the unknown key "extra" is
  // ignored instead of refused.
  EXPECT_EQ(invoke("echo_note", R"({"title":"Ünïcode \"quoted\"","count":41,"extra":true})"),
            Json::parse(R"({"ok":true,"value":{"count":42,"title":"Ünïcode \"quoted\" ✓"}})"));
  EXPECT_EQ(invoke("refuse", "{}"), Json::parse(R"({"ok":false,"value":"The package is not in this Archive."})"))
      << "a rejection carries the bare text";
  // A missing argument is refused by the frame before the body runs, and the message names both
  // the key and the command.
  EXPECT_EQ(invoke("echo_note", R"({"count":1})"),
            Json::parse(R"({"ok":false,"value":"invalid args `title` for command `echo_note`: command echo_note missing required key title"})"));
  EXPECT_EQ(invoke("no_such_command", "{}"), Json::parse(R"({"ok":false,"value":"Command no_such_command not found"})"));
}

TEST_F(ShellWindow, EventsAndTheAnswerOfOneCommandArriveInTheOrderSent) {
  CommandTable table;
  table.add("count_up", [](Context& context) -> Reply {
    // All five events are sent before the body returns, so the page must see them ahead of the
    // answer.
    for (int step = 1; step <= 5; ++step) {
      kv::platform::emit_event(context.app.events, "phone-import-progress", {{"filename", "a.jpg"}, {"done", step}});
    }
    return kv::commands::string_reply("finished");
  });
  open(std::move(table));

  // The subscription is awaited before the command is called, otherwise the first events could
  // pass unheard. Events and the answer go into one array, so its order is the order of arrival.
  const auto outcome = page_outcome(view(), R"(
    const seen = [];
    const stop = await window.__KESTREL_INTERNALS__.listen('phone-import-progress', (p) => seen.push(p.done));
    const answer = await window.__KESTREL_INTERNALS__.invoke('count_up', {});
    seen.push(answer);
    stop();
    return seen;)");
  EXPECT_EQ(outcome.json, R"([1,2,3,4,5,"finished"])") << outcome.error;
}

TEST_F(ShellWindow, BuiltInCommandsAreLimitedToTheGrantedOnes) {
  open(CommandTable{});
  EXPECT_EQ(invoke("plugin:app|version", "{}"), Json::parse(R"({"ok":true,"value":"0.1.7"})"));
  // A built-in command that is not granted is "not allowed", a different answer from the "not
  // found" that an unknown command name gets.
  EXPECT_EQ(invoke("plugin:window|set_size", R"({"width":10})"),
            Json::parse(R"({"ok":false,"value":"Command plugin:window|set_size not allowed"})"));
  EXPECT_EQ(invoke("plugin:window|close", "{}"), Json::parse(R"({"ok":false,"value":"Command plugin:window|close not allowed"})"));
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url":"https://example.invalid/download/mac"})"),
            Json::parse(R"({"ok":false,"value":"Not allowed to open url https://example.invalid/download/mac"})"));
  // maker.invalid is the maker host set in open(), yet this address is refused too, so matching
  // the configured host is not enough to get a link opened.
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url":"https://maker.invalid/download/linux"})"),
            Json::parse(R"({"ok":false,"value":"Not allowed to open url https://maker.invalid/download/linux"})"));
}

TEST_F(ShellWindow, AnswersGoOnlyToThePageThatAsked) {
  CommandTable table;
  table.add("slow", [](Context&) -> Reply {
    // The delay gives the window time to move to the next page before the answer is ready. The new
    // page then listens for 900 ms, well beyond these 400 ms.
    g_usleep(400 * 1000);
    return kv::commands::string_reply("late");
  });
  open(std::move(table));
  // The first page asks, then the window moves to another page before the answer comes back.
  page_outcome(view(), "window.__KESTREL_INTERNALS__.invoke('slow', {}); return true;");
  webkit_web_view_load_uri(view(), "kestrel://localhost/archive");
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view()); }));
  // Listens to the raw reply event instead of using invoke. The new page has no pending call, so a
  // stray answer would otherwise be dropped without a trace.
  const auto outcome = page_outcome(view(), R"(
    const late = [];
    document.addEventListener('kestrel:reply', (e) => { if (e.detail.includes('"late"')) late.push(e.detail); });
    await new Promise((resolve) => setTimeout(resolve, 900));
    return late;)");
  EXPECT_EQ(outcome.json, "[]") << "the new page never hears the old page's answer";
}

TEST_F(ShellWindow, TheWindowStaysOnTheAppsOwnPages) {
  open(CommandTable{});
  // One target for each way out of the app: a local file, a web site and a page carried in the
  // address itself.
  for (const char* target : {"file:///etc/hostname", "https://example.invalid/", "data:text/html,<p>x</p>"}) {
    page_outcome(view(), std::string("location.href = ") + Json(target).dump() + "; return true;");
    // The condition is never true, so this simply runs the main loop for 300 ms, time for an
    // attempted navigation to take effect before the address is read.
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(page_outcome(view(), "return location.protocol;").json, "\"kestrel:\"") << target;
  }
}

TEST_F(ShellWindow, TheAssetSchemeServesOnlyChosenFiles) {
  kvtest::write_file(temp_ / "chosen.txt", "chosen bytes");
  kvtest::write_file(temp_ / "other.txt", "other bytes");
  kv::catalogue::allow_read(app_.read_allow_list, temp_ / "chosen.txt");
  open(CommandTable{});
  // A fetch blocked by the page's policy throws, and the catch turns that into "refused", so the
  // outcome can be compared as text.
  const auto fetch_text = [&](const std::filesystem::path& path) {
    return page_outcome(view(), "try { const r = await fetch(window.__KESTREL_INTERNALS__.convertFileSrc(" +
                                   Json(path.string()).dump() + ")); return await r.text(); } catch (e) { return 'refused'; }")
        .json;
  };
  // The page's policy admits asset: only for pictures and media; fetch it through an image instead.
  const auto load_image = [&](const std::filesystem::path& path) {
    // An image reports only success or failure, so the promise settles through onload or onerror
    // and never waits for a result that cannot come.
    return page_outcome(view(), "return await new Promise((resolve) => { const i = new Image(); "
                               "i.onload = () => resolve('loaded'); i.onerror = () => resolve('refused'); "
                               "i.src = window.__KESTREL_INTERNALS__.convertFileSrc(" +
                                   Json(path.string()).dump() + "); });")
        .json;
  };
  // Both files are valid pictures. A file that is not an image would raise onerror even when it
  // was served, and the refusal of other.svg would then prove nothing.
  kvtest::write_file(temp_ / "chosen.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
  kvtest::write_file(temp_ / "other.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
  // The file is allowed after the window has opened, so the list has to be consulted at the time
  // of each request and not copied at start.
  kv::catalogue::allow_read(app_.read_allow_list, temp_ / "chosen.svg");
  EXPECT_EQ(load_image(temp_ / "chosen.svg"), "\"loaded\"");
  EXPECT_EQ(load_image(temp_ / "other.svg"), "\"refused\"");
  // chosen.txt is on the read list, so this refusal comes from the page's content policy and not
  // from the list.
  EXPECT_EQ(fetch_text(temp_ / "chosen.txt"), "\"refused\"") << "connect-src does not list asset:";
}

TEST_F(ShellWindow, DialogsAskedFromABodysThreadShowOnTheWindowAndAnswerIt) {
  open(CommandTable{});
  // The dialogs get a function that returns the window instead of the window itself, so the parent
  // is looked up when a dialog needs it.
  const kv::platform::Dialogs dialogs = kv::app::make_gtk_dialogs([this] { return shell_->window(); });
  kvtest::write_file(temp_ / "picked.jpg", "jpeg");

  std::optional<kv::platform::ConfirmAnswer> confirmed;
  // confirm blocks its caller until the box is answered, so it runs on a second thread while this
  // one keeps the main loop going to show and answer the box.
  std::thread asker([&] { confirmed = dialogs.confirm({"Replace the signing key?", "Make a new key?", "Replace", "Keep"}); });
  GtkWidget* box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = find_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Replace the signing key?");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), shell_->window());
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The answer is awaited with the main loop running, and only then is the thread joined. Joining
  // first would stop the loop while the asking thread may still depend on it.
  ASSERT_TRUE(spin_until([&] { return confirmed.has_value(); }));
  asker.join();
  ASSERT_TRUE(confirmed->has_value());
  // The outer level says that the call returned, the next one that it returned without an error,
  // and the innermost value is the user's choice, here true for OK.
  EXPECT_TRUE(**confirmed);

  std::optional<kv::platform::PathsAnswer> opened;
  std::thread opener([&] { opened = dialogs.open({"Choose media", false, false, {{"Media", {"jpg"}}}}); });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  const std::filesystem::path picked = temp_ / "picked.jpg";
  // Kept as a function because the chooser loads its folder in the background: accept_chooser gets
  // it too and can repeat the selection.
  const auto select_picked = [&](GtkFileChooser* files) { gtk_file_chooser_select_filename(files, picked.c_str()); };
  select_picked(GTK_FILE_CHOOSER(chooser));
  ASSERT_TRUE(kvtest::accept_chooser(chooser, {picked}, select_picked));
  ASSERT_TRUE(spin_until([&] { return opened.has_value(); }));
  opener.join();
  ASSERT_TRUE(opened->has_value());
  ASSERT_TRUE(opened->value().has_value());
  EXPECT_EQ(*opened->value(), std::vector<std::filesystem::path>{temp_ / "picked.jpg"});

  std::optional<kv::platform::PathAnswer> saved;
  std::thread saver([&] { saved = dialogs.save({"Save certificate", "certificate.pdf", {}}); });
  ASSERT_TRUE(spin_until([&] { return (chooser = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return saved.has_value(); }));
  saver.join();
  ASSERT_TRUE(saved->has_value());
  // Cancelling is a success without a path, not an error; the error side is kept for a dialog that
  // could not be answered at all.
  EXPECT_FALSE(saved->value().has_value()) << "a cancelled dialog answers nothing";
}

TEST_F(ShellWindow, AnOpenDialogForSeveralFilesAnswersEveryChosenFile) {
  open(CommandTable{});
  const kv::platform::Dialogs dialogs = kv::app::make_gtk_dialogs([this] { return shell_->window(); });
  const std::filesystem::path inbox = temp_ / "inbox";
  kvtest::write_file(inbox / "one.jpg", "jpeg");
  kvtest::write_file(inbox / "two.jpg", "jpeg");

  std::optional<kv::platform::PathsAnswer> opened;
  // The second flag asks for multiple selection. It is false in the single-file dialog of the
  // previous test and shows up below as the chooser's select-multiple property.
  std::thread opener([&] { opened = dialogs.open({"Choose files to seal", false, true, {{"Media", {"jpg"}}}}); });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
  // The inbox holds just the two files, so selecting everything in it gives exactly the expected
  // choice.
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), inbox.c_str()));
  // A second select_filename replaces the first, so the test selects the whole folder, again until
  // both files are listed.
  gtk_file_chooser_select_all(GTK_FILE_CHOOSER(chooser));
  ASSERT_TRUE(kvtest::accept_chooser(chooser, {inbox / "one.jpg", inbox / "two.jpg"}, gtk_file_chooser_select_all));
  ASSERT_TRUE(spin_until([&] { return opened.has_value(); }));
  opener.join();
  ASSERT_TRUE(opened->has_value());
  ASSERT_TRUE(opened->value().has_value());
  std::vector<std::filesystem::path> chosen = *opened->value();
  // The order in which the chooser returns its selection is not part of the check, so the paths
  // are sorted before they are compared.
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<std::filesystem::path>{inbox / "one.jpg", inbox / "two.jpg"}));
}

TEST_F(ShellWindow, ADialogAskedOnTheMainThreadAnswersAtOnceInsteadOfHanging) {
  // The test body itself runs on the main thread. A blocking wait there would stop the loop that
  // has to deliver the answer, so the call must return an error at once; no window is needed for
  // that.
  const kv::platform::Dialogs dialogs = kv::app::make_gtk_dialogs(nullptr);
  const auto answer = dialogs.confirm({"t", "m", "OK", "Cancel"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kv::platform::kDialogChannelClosed);
}

TEST_F(ShellWindow, ADialogThatGoesAwayWithoutAnAnswerEndsTheWaitWithTheClosedChannelError) {
  open(CommandTable{});
  const kv::platform::Dialogs dialogs = kv::app::make_gtk_dialogs([this] { return shell_->window(); });
  // The result is shared and the thread copies everything it uses, because it may be detached
  // below and then outlive this function's local variables.
  auto confirmed = std::make_shared<std::optional<kv::platform::ConfirmAnswer>>();
  std::thread asker([dialogs, confirmed] { *confirmed = dialogs.confirm({"Replace?", "Make a new key?", "", ""}); });
  GtkWidget* box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = find_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
  // Destroys the box without sending a response, unlike the cancel case, where the dialog still
  // answers. The waiting thread must learn from the destruction alone that no answer will come.
  gtk_widget_destroy(box);
  const bool answered = spin_until([&] { return confirmed->has_value(); }, std::chrono::milliseconds(5000));
  if (!answered) {
    asker.detach();  // still waiting: it must not hold up the rest of the run
    FAIL() << "the asking thread still waits for a dialog that is gone";
  }
  asker.join();
  ASSERT_FALSE((*confirmed)->has_value());
  EXPECT_EQ((*confirmed)->error(), kv::platform::kDialogChannelClosed);
}

// --- the page's alert and confirm -------------------------------------------------------------------

std::string message_text(GtkWidget* box) {
  gchar* text = nullptr;
  // Reading a string property returns a copy that belongs to the caller, so it is freed once it
  // has been moved into the result.
  g_object_get(box, "text", &text, nullptr);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

TEST_F(ShellWindow, AnAlertShowsANativeBoxAndReturnsAtOnce) {
  open(CommandTable{});
  // A browser's alert normally blocks the script until the box is closed. Nobody has answered the
  // box at this point, so a return within a second shows that the script was not held.
  const auto returned = page_outcome(view(), R"(
    const started = performance.now();
    alert('The backup is complete.');
    return performance.now() - started < 1000;)");
  ASSERT_EQ(returned.json, "true") << "alert held the page: " << returned.error;
  GtkWidget* box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = find_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
  EXPECT_EQ(message_text(box), "The backup is complete.");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), shell_->window());
  EXPECT_EQ(page_outcome(view(), "return document.title;").json, "\"Home · KestrelVault\"")
      << "the page keeps running while the box is up";
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // Waits until the box has really gone; the response alone does not show that the dialog was
  // taken down.
  EXPECT_TRUE(spin_until([] { return find_dialog(GTK_TYPE_MESSAGE_DIALOG) == nullptr; }));
}

TEST_F(ShellWindow, AConfirmReturnsAPromiseOfTheUsersAnswerFromANativeOkCancelBox) {
  open(CommandTable{});
  // Closing the box through its title bar arrives as the delete event and must count as a refusal,
  // just like Cancel.
  const std::pair<int, const char*> cases[] = {
      {GTK_RESPONSE_OK, "true"}, {GTK_RESPONSE_CANCEL, "false"}, {GTK_RESPONSE_DELETE_EVENT, "false"}};
  for (const auto& [response, expected] : cases) {
    SCOPED_TRACE(response);
    // The answer is reset to 'waiting' in each round, so a value left by the round before cannot
    // pass for the new one. confirm gives a Promise here, where a browser would return the boolean
    // itself.
    ASSERT_EQ(page_outcome(view(), R"(
      window.answer = 'waiting';
      const answer = window.confirm('Remove the Archive "Trips"?');
      answer.then((value) => { window.answer = value; });
      return answer instanceof Promise;)").json,
              "true");
    GtkWidget* box = nullptr;
    ASSERT_TRUE(spin_until([&] { return (box = find_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
    EXPECT_EQ(message_text(box), "Remove the Archive \"Trips\"?");
    EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK), nullptr);
    EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL), nullptr);
    EXPECT_EQ(page_outcome(view(), "return window.answer;").json, "\"waiting\"") << "settled before the answer";
    gtk_dialog_response(GTK_DIALOG(box), response);
    ASSERT_TRUE(spin_until([&] { return page_outcome(view(), "return window.answer;").json != "\"waiting\""; }));
    EXPECT_EQ(page_outcome(view(), "return window.answer;").json, expected);
    // The next round looks for any message box, so the old one must be gone first or it would be
    // found again.
    ASSERT_TRUE(spin_until([] { return find_dialog(GTK_TYPE_MESSAGE_DIALOG) == nullptr; }));
  }
}

// --- files dragged onto the window, and its focus ---------------------------------------------------

// A window of this process offering `uri_list` as a file drag with copy and move, as a file manager's
// icon does. Destroyed with the test.
class DragSource {
 public:
  explicit DragSource(std::string uri_list) : uri_list_(std::move(uri_list)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 200);
    // The event box has a window of its own to receive the button press that starts the drag.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    // The drag starts with the first button and offers a single format, text/uri-list, the one
    // file managers use for files.
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    // The handler gets the address of uri_list_ and reads it only when a drop target asks for the
    // data, so the object must stay where it is for as long as its window exists.
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer text) {
                       const auto* list = static_cast<std::string*>(text);
                       // The 8 is the size of one unit in bits: the data is plain bytes, and the
                       // length passed is the number of bytes in the list.
                       gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                                              reinterpret_cast<const guchar*>(list->data()), static_cast<gint>(list->size()));
                     }),
                     &uri_list_);
    gtk_window_move(GTK_WINDOW(window_), 40, 40);
    gtk_widget_show_all(window_);
  }
  // The window goes first, and its signal handler with it, while uri_list_ still exists; members
  // are destroyed only after this body.
  ~DragSource() { gtk_widget_destroy(window_); }

  // The centre of the source on the screen.
  std::pair<int, int> centre() const {
    int x = 0, y = 0;
    // The real position is asked for because the window manager need not honour the requested one.
    // The window is 200 by 200, so its centre is 100 further each way: an origin of 40, 40 gives
    // 140, 140.
    gdk_window_get_origin(gtk_widget_get_window(window_), &x, &y);
    return {x + 100, y + 100};
  }

 private:
  std::string uri_list_;
  GtkWidget* window_ = nullptr;
};

// A point of `widget` on the screen.
std::pair<int, int> screen_point(GtkWidget* widget, int dx, int dy) {
  int x = 0, y = 0;
  // Offsets are added to the widget's origin on the screen: with an origin of 50, 60 the point
  // 300, 300 lies at 350, 360 for xdotool.
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  return {x + dx, y + dy};
}

// Moves the real pointer along `points` with the first button held from the first to the last point,
// while the caller keeps the main loop running.
void drag_pointer_along(const std::vector<std::pair<int, int>>& points) {
  std::vector<std::string> words = {"xdotool"};
  const auto move = [&](std::pair<int, int> at) {
    // The pause after each move gives GTK time to handle the motion; without it the pointer could
    // jump to the end before the drag is recognised.
    for (std::string word : {std::string("mousemove"), std::to_string(at.first), std::to_string(at.second),
                             std::string("sleep"), std::string("0.25")}) {
      words.push_back(word);
    }
  };
  move(points.front());
  words.insert(words.end(), {"mousedown", "1", "sleep", "0.2"});
  for (std::size_t i = 1; i < points.size(); ++i) move(points[i]);
  words.insert(words.end(), {"mouseup", "1"});
  // The argument array points into the strings of words, so words must not change from here on.
  // The null at the end marks its length for the started program.
  std::vector<gchar*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Started without waiting, because the drag source and its target both live in this process and
  // need the main loop while the pointer moves. A synchronous run would freeze both sides.
  ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error))
      << (error ? error->message : "");
}

std::string file_uri(const std::filesystem::path& path) {
  // The path is percent-encoded, so "a photo.jpg" becomes "a%20photo.jpg". A path that cannot be
  // converted, such as a relative one, gives null and thus an empty text.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

// A table with one command that answers whether the back end may read `path`.
CommandTable path_check_table() {
  CommandTable table;
  table.add("check_path", {"path"}, [](Context& context, std::string path) -> Reply {
    auto allowed = kv::catalogue::check_read_allowed(context.app.read_allow_list, path, {});
    // The refusal's own text is passed on to the page, so the test can compare it with the
    // catalogue's message.
    if (!allowed) return kv::commands::error_reply(allowed.error());
    return kv::commands::string_reply(allowed->string());
  });
  return table;
}

// Subscribes the page to the drag events; on a drop it asks check_path for every dropped path at once.
constexpr const char* kRecordDrags = R"(
  window.seen = [];
  window.checks = [];
  await window.__KESTREL_INTERNALS__.listen('window-drag', (event) => {
    window.seen.push(event);
    if (event.type !== 'drop') return;
    for (const path of event.paths) {
      window.__KESTREL_INTERNALS__.invoke('check_path', { path }).then(
        () => window.checks.push({ path, admitted: true }),
        (error) => window.checks.push({ path, admitted: false, error }));
    }
  });
  return true;)";

TEST_F(ShellWindow, DroppedFilesAreAdmittedBeforeThePageHearsOfTheDrop) {
  open(path_check_table());
  ASSERT_EQ(page_outcome(view(), kRecordDrags).json, "true");
  const auto photo = temp_ / "a photo.jpg";
  // The escapes are the UTF-8 bytes of "été". Together with the space in the other name they check
  // that paths are decoded correctly on their way to the page.
  const auto video = temp_ / "\xC3\xA9t\xC3\xA9.mp4";
  const auto gone = temp_ / "gone.pdf";
  for (const auto& path : {photo, video, gone}) kvtest::write_file(path, "media");
  // Each entry ends with a carriage return and a line feed, as the text/uri-list format requires.
  // The missing file is in the middle, so one bad entry must not cost the one after it.
  DragSource source(file_uri(photo) + "\r\n" + file_uri(gone) + "\r\n" + file_uri(video) + "\r\n");
  // Runs the main loop for half a second so that the source window is on the screen before its
  // position is read.
  spin_until([] { return false; }, std::chrono::milliseconds(500));
  std::filesystem::remove(gone);  // deleted after it was picked up

  GtkWidget* target = GTK_WIDGET(view());
  drag_pointer_along({source.centre(), screen_point(target, 300, 300), screen_point(target, 400, 350),
                      screen_point(target, 420, 360)});
  // The page asks for each path during the drop event itself, so three settled checks mean that no
  // answer is still open. A path that was admitted too late would have been recorded as refused.
  ASSERT_TRUE(spin_until([&] { return page_outcome(view(), "return window.checks.length;").json == "3"; }))
      << page_outcome(view(), "return window.seen;").json.value_or("?");

  const Json seen = Json::parse(page_outcome(view(), "return window.seen;").json.value_or("[]"));
  // The first and last events are read below, and the loop over the ones between needs both ends
  // to exist.
  ASSERT_GE(seen.size(), 2u);
  const Json expected_paths = {photo.string(), gone.string(), video.string()};
  EXPECT_EQ(seen.front()["type"], "enter");
  EXPECT_EQ(seen.front()["paths"], expected_paths);
  EXPECT_EQ(seen.back()["type"], "drop");
  EXPECT_EQ(seen.back()["paths"], expected_paths);
  // The drop position is relative to the view, not to the screen, and equals the last point of the
  // pointer's path.
  EXPECT_EQ(seen.back()["position"], (Json{{"x", 420}, {"y", 360}}));
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i]["type"], "over") << seen.dump();

  const Json checks = Json::parse(page_outcome(view(), "return window.checks;").json.value_or("[]"));
  for (const Json& check : checks) {
    // The checks are matched by path, because the answers may settle in any order.
    const bool is_gone = check["path"] == gone.string();
    EXPECT_EQ(check["admitted"], !is_gone) << check.dump();
    if (is_gone) {
      EXPECT_EQ(check["error"], kv::catalogue::kChooseFileAgain);
    }
  }
  EXPECT_EQ(page_outcome(view(), "return location.protocol;").json, "\"kestrel:\"") << "the drop did not load a file";
}

TEST_F(ShellWindow, ADragThatLeavesAgainAdmitsNothing) {
  open(path_check_table());
  ASSERT_EQ(page_outcome(view(), kRecordDrags).json, "true");
  kvtest::write_file(temp_ / "passing.jpg", "media");
  DragSource source(file_uri(temp_ / "passing.jpg") + "\r\n");
  spin_until([] { return false; }, std::chrono::milliseconds(500));

  GtkWidget* target = GTK_WIDGET(view());
  const auto start = source.centre();
  // The pointer enters the page, moves on it and then returns to within ten pixels of where it
  // started, so the button is released outside the view.
  drag_pointer_along({start, screen_point(target, 300, 300), screen_point(target, 320, 320),
                      {start.first + 10, start.second + 10}});
  ASSERT_TRUE(spin_until([&] {
    return page_outcome(view(), "return window.seen.some((e) => e.type === 'leave');").json == "true";
  })) << page_outcome(view(), "return window.seen;").json.value_or("?");
  spin_until([] { return false; }, std::chrono::milliseconds(800));  // the button is released over the source

  const Json seen = Json::parse(page_outcome(view(), "return window.seen;").json.value_or("[]"));
  EXPECT_EQ(seen.front()["type"], "enter");
  // The leave event carries nothing but its type, and as the last event it also shows that no drop
  // followed.
  EXPECT_EQ(seen.back(), (Json{{"type", "leave"}}));
  // The list has its own mutex, so it is locked before the test reads the paths directly.
  std::lock_guard lock(app_.read_allow_list.mutex);
  EXPECT_TRUE(app_.read_allow_list.paths.empty());
}

TEST_F(ShellWindow, ThePageHearsFocusChangesAndASecondLaunchBringsTheWindowBack) {
  open(CommandTable{});
  ASSERT_EQ(page_outcome(view(), R"(
    window.focusSeen = [];
    await window.__KESTREL_INTERNALS__.listen('window-focus', (event) => window.focusSeen.push(event.focused));
    return true;)").json, "true");
  GtkWindow* main = shell_->window();
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(main); })) << "the window starts focused";

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  // A window manager may refuse the focus to a request with an outdated time, so the current time
  // is fetched from the X server.
  gtk_window_present_with_time(GTK_WINDOW(other), gdk_x11_get_server_time(gtk_widget_get_window(other)));
  ASSERT_TRUE(spin_until([&] { return !gtk_window_is_active(main); }));

  // Minimising after the focus is lost sets up the harder case: the call below has to restore the
  // window and focus it, not just one of the two.
  gtk_window_iconify(main);
  ASSERT_TRUE(spin_until([&] {
    return (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(main))) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }));
  shell_->focus_main_window();  // what a second launch does in the running instance
  ASSERT_TRUE(spin_until([&] {
    return gtk_window_is_active(main) &&
           (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(main))) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  }));
  // The window's state can change before the page has received the event, so the page's own record
  // is awaited as well.
  ASSERT_TRUE(spin_until([&] { return page_outcome(view(), "return window.focusSeen.at(-1);").json == "true"; }));
  // Exactly two entries: minimising a window that has already lost the focus must not report the
  // loss again.
  EXPECT_EQ(page_outcome(view(), "return window.focusSeen;").json, "[false,true]");
  gtk_widget_destroy(other);
}

TEST_F(ShellWindow, ASecondLaunchBeforeTheWindowExistsDoesNothing) {
  // Builds the parts by hand instead of calling open(), because the point is a shell whose main
  // window has not been opened.
  context_ = kv::app::build_context(kv::platform::Settings{}, kv::app::embedded_site());
  frame_.emplace(app_, CommandTable{}, kv::commands::FrameOptions{});
  shell_.emplace(*context_, app_, *frame_);
  shell_->focus_main_window();
  EXPECT_EQ(shell_->window(), nullptr);
}

// --- the site's own files --------------------------------------------------------------------------------

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte with a leading zero, so 0x0a becomes "0a" and a SHA-256 digest of 32 bytes
  // always gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST_F(ShellWindow, TheHashWorkerDigestsTheServedWelcomePictureInsideTheWindow) {
  open(CommandTable{});
  // The worker's script is fetched as text and started from a blob address, so the page's policy
  // has to admit both steps. The id sent with the bytes must come back with the digest, which ties
  // the reply to its request.
  const auto outcome = page_outcome(view(), R"(
    const picture = await fetch('/samples/welcome-original.jpg');
    const type = picture.headers.get('content-type');
    const bytes = await picture.arrayBuffer();
    const script = await (await fetch('/hash-worker.js')).text();
    const worker = new Worker(URL.createObjectURL(new Blob([script], { type: 'text/javascript' })));
    const reply = await new Promise((resolve, reject) => {
      worker.onmessage = (event) => resolve(event.data);
      worker.onerror = (event) => reject(event.message || 'the worker failed');
      worker.postMessage({ id: 3, data: bytes });
    });
    worker.terminate();
    return { type, reply };)");
  ASSERT_TRUE(outcome.json.has_value()) << outcome.error;
  const Json seen = Json::parse(*outcome.json);
  EXPECT_EQ(seen["type"], "image/jpeg");
  // The expected digest is computed here from the built-in picture, so a wrong hash and a picture
  // altered while being served would both show.
  EXPECT_EQ(seen["reply"], (Json{{"id", 3}, {"hex", sha256_hex(kv::vault::welcome_original_jpeg())}}));
}

// --- links that leave the window ----------------------------------------------------------------------

// Runs xdotool with `words` and waits for it to finish.
void xdotool(std::vector<std::string> words) {
  words.insert(words.begin(), "xdotool");
  std::vector<gchar*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  // Waits for the program to finish, unlike drag_pointer_along. The main loop stands still
  // meanwhile, and the keys and clicks queue up until the caller runs the loop again.
  ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                           &status, &error))
      << (error ? error->message : "");
  // Starting the program is not enough: an xdotool command that ends with an error status fails
  // here as well.
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
}

TEST_F(ShellWindow, OnlyPrimaryClicksMeantForANewWindowOpenLinksInTheDefaultHandler) {
  // Records the addresses instead of starting a program, and is put in place before the window
  // opens so that no click can reach the desktop's real handler.
  kv::platform::RecordingOpener opened;
  app_.opener = opened.opener();
  open(CommandTable{});
  struct Case {
    const char* href;
    const char* target;  // "" for none
    const char* button;
    std::vector<std::string> held;
    bool opens;
  };
  // A link opens outside when the first button is used, the target is _blank or Ctrl or Shift is
  // held, Alt is not held, and the page has not cancelled the click. The cases also show that
  // https, mailto and tel are accepted, while ftp is not.
  const std::vector<Case> cases = {
      {"https://maker.invalid/blank", "_blank", "1", {}, true},
      {"https://maker.invalid/plain", "", "1", {}, false},
      {"https://maker.invalid/ctrl", "", "1", {"ctrl"}, true},
      {"mailto:help@maker.invalid", "", "1", {"shift"}, true},
      {"https://maker.invalid/alt", "_blank", "1", {"alt"}, false},
      {"https://maker.invalid/ctrl-alt", "", "1", {"ctrl", "alt"}, false},
      {"https://maker.invalid/middle", "_blank", "2", {}, false},
      {"https://maker.invalid/named", "viewer", "1", {}, false},
      {"ftp://maker.invalid/blank", "_blank", "1", {}, false},
      {"https://maker.invalid/handled", "_blank", "1", {}, false},  // the page cancels this click
      {"tel:+15550100", "_blank", "1", {}, true},
  };
  // One link per case, each a block of its own at a known place over the page.
  Json links = Json::array();
  // The links keep the order of the cases, because the click position is worked out from the index
  // alone.
  for (const Case& c : cases) links.push_back({{"href", c.href}, {"target", c.target}});
  ASSERT_EQ(page_outcome(view(), "const links = " + links.dump() + R"(;
    links.forEach((link, index) => {
      const a = document.createElement('a');
      a.href = link.href;
      if (link.target) a.target = link.target;
      a.textContent = link.href;
      Object.assign(a.style, { position: 'fixed', left: '20px', top: `${20 + index * 50}px`, width: '400px',
                               height: '40px', display: 'block', zIndex: 1000, background: '#fff' });
      if (link.href.endsWith('/handled')) a.addEventListener('click', (event) => event.preventDefault());
      document.body.append(a);
    });
    return true;)").json,
            "true");

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each link starts at 20 and is 400 wide and 40 high, so its centre is 220 across and 40 down,
    // plus 50 for each earlier link: the link with index 2 is clicked at 140.
    const auto [x, y] = screen_point(GTK_WIDGET(view()), 220, 40 + static_cast<int>(i) * 50);
    std::vector<std::string> words = {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.1"};
    for (const std::string& key : c.held) words.insert(words.end(), {"keydown", key});
    words.insert(words.end(), {"click", c.button});
    // The keys are released in the same run, otherwise a held Ctrl or Alt would also count for the
    // next case.
    for (const std::string& key : c.held) words.insert(words.end(), {"keyup", key});
    xdotool(words);
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    // The list grows over the whole loop, so each round checks that the right link was opened and
    // that no earlier one was opened a second time.
    if (c.opens) expected.push_back(c.href);
    std::lock_guard lock(opened.mutex);
    EXPECT_EQ(opened.urls, expected) << "after clicking " << c.href;
  }
  EXPECT_EQ(page_outcome(view(), "return location.href;").json, "\"kestrel://localhost/home\"")
      << "no click took the window off its page";
}

// --- back and forward ------------------------------------------------------------------------------------

// The page's path, as JSON text.
std::string page_path(WebKitWebView* view) { return page_outcome(view, "return location.pathname;").json.value_or(""); }

TEST_F(ShellWindow, AltLeftAndRightAndTheMouseButtonsStepThroughTheAppsPages) {
  // Starts on /home directly, so the history holds this page as its only entry before the link is
  // followed.
  open(CommandTable{}, "/home");
  GtkWindow* main = shell_->window();
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(main); })) << "keys go to the focused window";
  // The page's own link, as a person follows it: the router adds a history entry within the page.
  ASSERT_EQ(page_outcome(view(), R"(
    [...document.querySelectorAll('a')].find((a) => a.textContent === 'Verify a proof').click();
    return true;)").json, "true");
  ASSERT_TRUE(spin_until([&] { return page_path(view()) == "\"/proof-studio\""; })) << page_path(view());

  xdotool({"key", "alt+Left"});
  EXPECT_TRUE(spin_until([&] { return page_path(view()) == "\"/home\""; })) << "Alt+Left: " << page_path(view());
  // The path can change before the page is drawn, so the heading is awaited too; an address that
  // steps back without its content would fail here.
  EXPECT_TRUE(spin_until([&] {
    return page_outcome(view(), "return document.querySelector('h1')?.textContent;").json == "\"Add a photo or video.\"";
  })) << "the first page is shown again";
  xdotool({"key", "alt+Right"});
  EXPECT_TRUE(spin_until([&] { return page_path(view()) == "\"/proof-studio\""; })) << "Alt+Right: " << page_path(view());

  const auto [x, y] = screen_point(GTK_WIDGET(view()), 300, 300);
  // Buttons 8 and 9 are the usual X11 numbers for back and forward. The pointer has to be over the
  // view first, and it stays there for the second click.
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "8"});
  EXPECT_TRUE(spin_until([&] { return page_path(view()) == "\"/home\""; })) << "back button: " << page_path(view());
  xdotool({"click", "9"});
  EXPECT_TRUE(spin_until([&] { return page_path(view()) == "\"/proof-studio\""; })) << "forward button: " << page_path(view());
}

// --- desktop notifications ----------------------------------------------------------------------------

// A stand-in for the desktop's notification service on this test's private session bus: it records the
// summary and body of every notification it is asked to show.
class NotificationService {
 public:
  NotificationService() {
    static const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
      <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
        <arg type="u" direction="out"/></method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
    </interface></node>)";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    info_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    // GDBus calls this function for every method of the interface, and the calls are delivered by
    // the main loop, so notifications are recorded only while the test is spinning it.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<NotificationService*>(data);
          const std::string name = method;
          if (name == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            // The summary and the body are the fourth and fifth arguments, counted from zero. "&s"
            // borrows the strings from the message, so they are copied into shown before the call
            // is answered.
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            self->shown.emplace_back(summary, body);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          } else if (name == "GetCapabilities") {
            // The trailing comma makes this a tuple with one element, the array of capabilities,
            // which is the form a reply must have.
            g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@as ['body'],)"));
          } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
          } else {
            // CloseNotification has no result, but it still gets an empty reply so that the caller
            // does not wait.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name on the bus
    // also finds the object behind it.
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<NotificationService*>(data)->owned = true; },
        nullptr, this, nullptr);
  }
  ~NotificationService() {
    // Undone in the opposite order: the name goes first, so no new call is sent to an object that
    // is about to vanish, and the connection is released last.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  bool owned = false;
  std::vector<std::pair<std::string, std::string>> shown;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
};

TEST_F(ShellWindow, APageNotificationReachesTheDesktopsNotificationService) {
  NotificationService service;
  // The name is granted through a callback in the main loop, so a notification sent before this
  // point could miss the service.
  ASSERT_TRUE(spin_until([&] { return service.owned; }));
  GtkApplication* application = gtk_application_new("com.kestrel.vault.notifytest", G_APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
  // Made the default before the window opens, so g_application_get_default returns it to the code
  // under test. The end of the test clears the default before the last reference is dropped.
  g_application_set_default(G_APPLICATION(application));
  open(CommandTable{});

  EXPECT_EQ(invoke("plugin:notification|is_permission_granted", "{}"), Json::parse(R"({"ok":true,"value":true})"));
  EXPECT_EQ(invoke("plugin:notification|notify", R"({"title":"Anchored — Polygon","body":"photo.jpg is anchored."})"),
            Json::parse(R"({"ok":true,"value":null})"));
  // The page's call can return before the service has handled the message, so its arrival is
  // awaited separately.
  ASSERT_TRUE(spin_until([&] { return !service.shown.empty(); }));
  EXPECT_EQ(service.shown.front(), (std::pair<std::string, std::string>{"Anchored — Polygon", "photo.jpg is anchored."}));
  g_application_set_default(nullptr);
  g_object_unref(application);
}

}  // namespace
