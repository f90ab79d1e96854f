/*
 * Exercises the command frame in process: a test fills a CommandTable with small bodies, moves it
 * into a CommandFrame and calls commands by name with JSON arguments, comparing the reply text or
 * error exactly where it can. Bodies capture test locals by reference and run on the frame's
 * threads, so what they use is declared before the frame and shared counters are atomic or guarded
 * by a mutex. The last tests check the table and the text helpers without a frame.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "commands/frame.h"
#include "support/environment.h"
#include "support/temp_dir.h"

using kv::commands::App;
using kv::commands::CommandFrame;
using kv::commands::CommandTable;
using kv::commands::Context;
using kv::commands::Json;
using kv::commands::JsonText;
using kv::commands::Reply;
using namespace std::chrono_literals;

namespace {

// A command with one argument of every common kind; the body counts its runs and echoes what it got.
struct NoteCommand {
  std::atomic<int> runs{0};

  // The names pair up by position with the body's parameters after the context, and each
  // parameter's type decides which JSON is accepted. The body captures `this`, so the NoteCommand
  // must outlive the frame that holds the table.
  void add_to(CommandTable& table) {
    table.add("make_note", {"title", "count", "pinned", "tags", "note"},
              [this](Context&, std::string title, std::uint32_t count, bool pinned, std::vector<std::string> tags,
                     std::optional<std::string> note) -> Reply {
                ++runs;
                nlohmann::ordered_json echo;
                echo["title"] = title;
                echo["count"] = count;
                echo["pinned"] = pinned;
                echo["tags"] = tags;
                // An absent note is echoed as null, which keeps the member in the answer and lets
                // a test compare the whole text.
                echo["note"] = note ? Json(*note) : Json(nullptr);
                return kv::commands::json_reply(echo);
              });
  }
};

// A valid call without the optional note. Tests copy it and change what they are about, so a
// failure can be traced to that change.
Json good_note() { return Json{{"title", "Trip"}, {"count", 3}, {"pinned", true}, {"tags", {"a", "b"}}}; }

}  // namespace

// Each case spoils one member of a good call and expects the exact error text, which names the
// argument, the command, what was found and what was wanted.
TEST(CommandFrame, RejectsBadArgumentsBeforeTheBodyRuns) {
  App app;
  NoteCommand note;
  CommandTable table;
  note.add_to(table);
  CommandFrame frame(app, std::move(table));

  const std::string prefix = "invalid args `";
  struct Case {
    const char* key;
    Json value;  // nullptr with remove=true drops the member
    bool remove;
    std::string expected;
  };
  // A number of the right kind but out of range is an "invalid value": -1, or 4294967296, which is
  // one more than a u32 can hold. A number of the wrong kind is an "invalid type", and 2.0 is one
  // although it is whole. For a list the fault of the element is reported: ["a", 1] complains
  // about integer 1, under the name `tags`.
  const std::vector<Case> cases = {
      {"title", nullptr, true, "invalid args `title` for command `make_note`: command make_note missing required key title"},
      {"title", nullptr, false, "invalid args `title` for command `make_note`: invalid type: null, expected a string"},
      {"title", 5, false, "invalid args `title` for command `make_note`: invalid type: integer `5`, expected a string"},
      {"title", {"x"}, false, "invalid args `title` for command `make_note`: invalid type: sequence, expected a string"},
      {"title", Json::object(), false, "invalid args `title` for command `make_note`: invalid type: map, expected a string"},
      {"count", -1, false, "invalid args `count` for command `make_note`: invalid value: integer `-1`, expected u32"},
      {"count", 4294967296ULL, false,
       "invalid args `count` for command `make_note`: invalid value: integer `4294967296`, expected u32"},
      {"count", 6.5, false, "invalid args `count` for command `make_note`: invalid type: floating point `6.5`, expected u32"},
      {"count", 2.0, false, "invalid args `count` for command `make_note`: invalid type: floating point `2.0`, expected u32"},
      {"count", "1\"\n", false,
       "invalid args `count` for command `make_note`: invalid type: string \"1\\\"\\n\", expected u32"},
      {"pinned", "yes", false, "invalid args `pinned` for command `make_note`: invalid type: string \"yes\", expected a boolean"},
      {"tags", "a", false, "invalid args `tags` for command `make_note`: invalid type: string \"a\", expected a sequence"},
      {"tags", {"a", 1}, false, "invalid args `tags` for command `make_note`: invalid type: integer `1`, expected a string"},
      {"note", false, false, "invalid args `note` for command `make_note`: invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    Json args = good_note();
    if (c.remove) {
      // Removing the member and setting it to null are separate cases with separate errors for a
      // required argument: "missing required key" against "invalid type: null".
      args.erase(c.key);
    } else {
      args[c.key] = c.value;
    }
    Reply reply = frame.call("make_note", args);
    ASSERT_FALSE(reply.has_value()) << args.dump();
    EXPECT_EQ(reply.error(), c.expected) << args.dump();
  }

  // The first failing argument in the body's order is the one reported.
  Json two_missing = good_note();
  // Now count is missing and title has the wrong type. Title comes first in the body's parameters,
  // so its error wins over the missing key.
  two_missing.erase("count");
  two_missing["title"] = 1;
  EXPECT_EQ(frame.call("make_note", two_missing).error(),
            "invalid args `title` for command `make_note`: invalid type: integer `1`, expected a string");
  // Arguments that are not an object are read as if every member were missing.
  EXPECT_EQ(frame.call("make_note", Json::array({"Trip", 3})).error(),
            "invalid args `title` for command `make_note`: command make_note missing required key title");
  // All 16 calls above were refused, so a single run would mean that the body started with
  // unchecked arguments.
  EXPECT_EQ(note.runs, 0);
}

TEST(CommandFrame, OptionalArgumentsMissingOrNullAreAbsentAndExtraMembersAreIgnored) {
  App app;
  NoteCommand note;
  CommandTable table;
  note.add_to(table);
  CommandFrame frame(app, std::move(table));

  Json without = good_note();
  Json with_null = good_note();
  with_null["note"] = nullptr;
  Json with_extra = good_note();
  with_extra["unexpected"] = {{"deep", {1, 2, 3}}};
  // Differs from "title" only in case. The answer still says "Trip", so member names are matched
  // exactly and this one is just another extra.
  with_extra["Title"] = 7;

  const std::string expected = R"({"title":"Trip","count":3,"pinned":true,"tags":["a","b"],"note":null})";
  for (const Json& args : {without, with_null, with_extra}) {
    Reply reply = frame.call("make_note", args);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->text, expected);
  }

  Json with_note = good_note();
  with_note["note"] = "hello";
  // The largest u32, the accepted neighbour of the 4294967296 refused in the test above.
  with_note["count"] = 4294967295ULL;
  EXPECT_EQ(frame.call("make_note", with_note)->text,
            R"({"title":"Trip","count":4294967295,"pinned":true,"tags":["a","b"],"note":"hello"})");
  // Three calls in the loop and one with a note.
  EXPECT_EQ(note.runs, 4);
}

// Covers the kinds of reply a body can give: a record, a string, null, text written beforehand, an
// error, and a string that cannot be written as JSON.
TEST(CommandFrame, AnswersResultsCompactlyInTheirOwnKeyOrderAndPassesBodyErrorsOn) {
  App app;
  CommandTable table;
  table.add("ordered", [](Context&) -> Reply {
    // ordered_json keeps members as inserted. The keys are deliberately not alphabetical, at both
    // levels: a sorting JSON type would put "assets" before "version" and "alpha" before "zeta",
    // and the comparison below would fail.
    nlohmann::ordered_json record;
    record["version"] = 2;
    record["libraries"] = Json::array();
    record["assets"] = nlohmann::ordered_json{{"zeta", 1.5}, {"alpha", "é"}};
    return kv::commands::json_reply(record);
  });
  table.add("text", [](Context&) { return kv::commands::string_reply("C:\\a \"b\""); });
  table.add("nothing", [](Context&) { return kv::commands::null_reply(); });
  // JsonText is sent on as it stands. With "b" before "a", parsing and writing it again with
  // sorted keys would show.
  table.add("prewritten", [](Context&) -> Reply { return JsonText{R"({"b":1,"a":2})"}; });
  table.add("refuses", [](Context&) { return kv::commands::error_reply("The package is not in this Archive."); });
  // The byte 0xff occurs in no valid UTF-8 text, so the JSON writer rejects it. The caller must
  // get that as an error reply and not as an exception.
  table.add("not_utf8", [](Context&) { return kv::commands::string_reply("\xff"); });
  CommandFrame frame(app, std::move(table));

  EXPECT_EQ(frame.call("ordered", Json::object())->text, R"({"version":2,"libraries":[],"assets":{"zeta":1.5,"alpha":"é"}})");
  EXPECT_EQ(frame.call("text", Json::object())->text, R"("C:\\a \"b\"")");
  EXPECT_EQ(frame.call("nothing", Json::object())->text, "null");
  EXPECT_EQ(frame.call("prewritten", Json::object())->text, R"({"b":1,"a":2})");
  EXPECT_EQ(frame.call("refuses", Json::object()).error(), "The package is not in this Archive.");
  Reply unwritable = frame.call("not_utf8", Json::object());
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_NE(unwritable.error().find("invalid UTF-8 byte"), std::string::npos) << unwritable.error();
}

TEST(CommandFrame, MatchesNamesExactly) {
  App app;
  CommandTable table;
  table.add("move_assets", [](Context&) { return kv::commands::null_reply(); });
  CommandFrame frame(app, std::move(table));

  EXPECT_TRUE(frame.call("move_assets", Json::object()).has_value());
  // Near misses of the real name: a trailing space or line break, a capital, one letter short, and
  // nothing at all. The error repeats the name untouched, so the empty one gives "Command  not
  // found" with two spaces.
  for (const std::string name : {"move_assets ", "Move_assets", "move_asset", "", "move_assets\n"}) {
    EXPECT_FALSE(frame.offers(name));
    EXPECT_EQ(frame.call(name, Json::object()).error(), "Command " + name + " not found");
  }
  std::optional<Reply> async_answer;
  // The answer is checked right after this call with no waiting, which works only because an
  // unknown name is answered on the calling thread before call_async returns.
  frame.call_async("MOVE_ASSETS", Json::object(), [&](Reply reply) { async_answer = std::move(reply); });
  ASSERT_TRUE(async_answer.has_value()) << "an unknown name is answered at once";
  EXPECT_EQ(async_answer->error(), "Command MOVE_ASSETS not found");
}

// Sends an exception with a message, a thrown value without one, an exception from the standard
// library and a normal call through the same body, and checks both the caller's answer and the
// failure record.
TEST(CommandFrame, ABodyThatThrowsIsAnsweredWithTheTaskFailureAndTheFrameGoesOn) {
  App app;
  std::atomic<int> calls{0};
  CommandTable table;
  table.add("fragile", {"mode"}, [&](Context&, std::string mode) -> Reply {
    ++calls;
    if (mode == "text") throw std::runtime_error("disk \"E:\" gone\n");
    // An int carries no message, so the answer ends after "panicked" and the failure record has no
    // message.
    if (mode == "other") throw 42;
    // at(3) on an empty vector throws std::out_of_range. Its wording depends on the standard
    // library, so the test compares only the start of the answer.
    if (mode == "vector") return kv::commands::json_reply(Json(std::vector<int>{}.at(3)));
    return kv::commands::string_reply("fine");
  });
  std::mutex failures_mutex;
  std::vector<kv::commands::BodyFailure> failures;
  kv::commands::FrameOptions options;
  // Set before the frame is built, since the options are passed to its constructor. The callback
  // takes a lock because it may run on another thread than the test's.
  options.on_body_failure = [&](const kv::commands::BodyFailure& failure) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(failure);
  };
  CommandFrame frame(app, std::move(table), options);

  // The answer shows the message quoted and escaped: the quotes around E: get a backslash and the
  // line break appears as a backslash and an n. The group captures the task number.
  const std::regex with_message(R"(The task stopped unexpectedly: task (\d+) panicked with message "disk \\"E:\\" gone\\n")");
  Reply thrown = frame.call("fragile", Json{{"mode", "text"}});
  ASSERT_FALSE(thrown.has_value());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(thrown.error(), match, with_message)) << thrown.error();
  const std::uint64_t task_id = std::stoull(match[1]);

  Reply other = frame.call("fragile", Json{{"mode", "other"}});
  EXPECT_TRUE(std::regex_match(other.error(), std::regex(R"(The task stopped unexpectedly: task \d+ panicked)")))
      << other.error();
  Reply library = frame.call("fragile", Json{{"mode", "vector"}});
  EXPECT_EQ(library.error().rfind("The task stopped unexpectedly: task ", 0), 0u) << library.error();

  // The same command serves the next call normally.
  EXPECT_EQ(frame.call("fragile", Json{{"mode", "calm"}})->text, "\"fine\"");
  // Three throwing calls and the calm one; a failed body is not run again.
  EXPECT_EQ(calls, 4);

  std::lock_guard lock(failures_mutex);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].command, "fragile");
  // The number told to the caller is the one in the failure record, so the two can be matched. The
  // record keeps the message raw, with a real line break, unlike the escaped answer.
  EXPECT_EQ(failures[0].task_id, task_id);
  EXPECT_EQ(failures[0].message, "disk \"E:\" gone\n");
  EXPECT_EQ(failures[1].message, std::nullopt);
}

// First proves that 12 bodies can run at the same time, then sends 300 asynchronous calls and
// counts the answers per call.
TEST(CommandFrame, RunsManyCallsAtOnceAndAnswersEachExactlyOnce) {
  App app;
  constexpr int kTogether = 12;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  CommandTable table;
  // Each body waits until all kTogether bodies run at the same time, so the calls cannot be serialised.
  table.add("rendezvous", {"n"}, [&](Context&, std::uint32_t n) -> Reply {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    // Waiting releases the mutex so that the others can arrive, and the twelfth arrival wakes them
    // all. If the frame ran fewer bodies together, the time limit turns a hang into the answer
    // "alone", which fails the comparison.
    if (!changed.wait_for(lock, 20s, [&] { return arrived >= kTogether; })) return kv::commands::error_reply("alone");
    return kv::commands::json_reply(Json(n));
  });
  table.add("echo", {"n"}, [](Context&, std::uint32_t n) -> Reply {
    // Sleeps 0 to 600 microseconds depending on n: 6 waits 600 and 7 not at all, so later calls
    // can overtake earlier ones and a mixed-up answer would be noticed.
    std::this_thread::sleep_for(std::chrono::microseconds(n % 7 * 100));
    return kv::commands::json_reply(Json(n));
  });
  CommandFrame frame(app, std::move(table));

  std::vector<std::future<Reply>> together;
  for (int i = 0; i < kTogether; ++i) {
    // frame.call blocks until its answer, so each call needs a thread of its own. Without
    // launch::async the calls could be deferred until get() and run one after another, and the
    // bodies would never meet.
    together.push_back(std::async(std::launch::async, [&frame, i] { return frame.call("rendezvous", Json{{"n", i}}); }));
  }
  for (int i = 0; i < kTogether; ++i) EXPECT_EQ(together[i].get()->text, std::to_string(i));

  constexpr int kCalls = 300;
  // Built with its final size because atomics cannot be copied or moved, which rules out growing
  // the vector.
  std::vector<std::atomic<int>> answers(kCalls);
  std::atomic<int> wrong{0};
  std::promise<void> all_done;
  std::atomic<int> remaining{kCalls};
  for (int i = 0; i < kCalls; ++i) {
    frame.call_async("echo", Json{{"n", i}}, [&, i](Reply reply) {
      if (!reply || reply->text != std::to_string(i)) ++wrong;
      ++answers[i];
      // Only the callback that brings the count to zero sets the promise, since setting it twice
      // would throw.
      if (--remaining == 0) all_done.set_value();
    });
  }
  ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(wrong, 0);
  // The total alone is not enough: one call answered twice and another not at all would also count
  // down to zero, but leaves a 2 and a 0 here.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], 1) << i;
}

// With a single thread, "hold" runs while "queued" waits behind it. Stopping the frame must cancel
// the waiting call and still let the running one finish.
TEST(CommandFrame, CallsThatNeverStartedAreAnsweredAsCancelledWhenTheFrameStops) {
  App app;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  CommandTable table;
  table.add("hold", [&, released](Context&) -> Reply {
    started.set_value();
    released.wait();
    return kv::commands::string_reply("held");
  });
  table.add("queued", [](Context&) { return kv::commands::string_reply("ran"); });
  kv::commands::FrameOptions one_thread;
  one_thread.max_threads = 1;
  auto frame = std::make_unique<CommandFrame>(app, std::move(table), one_thread);

  std::promise<Reply> held_answer;
  std::promise<Reply> queued_answer;
  frame->call_async("hold", Json::object(), [&](Reply reply) { held_answer.set_value(std::move(reply)); });
  // Waits until "hold" is really running; stopping earlier could find it not started and cancel it
  // as well.
  started.get_future().wait();
  frame->call_async("queued", Json::object(), [&](Reply reply) { queued_answer.set_value(std::move(reply)); });

  // Stopping waits for the running body, and that body waits for `release`, which this thread
  // sets. Calling reset() here directly would deadlock.
  std::thread stopper([&] { frame.reset(); });
  // Received before `release` is set, so the cancellation does not wait for the running body.
  // Releasing first could let the freed thread run "queued" after all.
  Reply cancelled = queued_answer.get_future().get();
  release.set_value();
  stopper.join();
  // "hold" took number 1 and this call number 2, so a call gets its number even if it never
  // starts.
  EXPECT_EQ(cancelled.error(), "The task stopped unexpectedly: task 2 was cancelled");
  EXPECT_EQ(held_answer.get_future().get()->text, "\"held\"") << "a running body finishes and is answered";
}

TEST(CommandFrame, EventsSentByABodyArriveBeforeItsAnswer) {
  App app;
  kv::platform::RecordingEvents recorder;
  app.events = recorder.events();
  CommandTable table;
  table.add("count_up", {"total"}, [](Context& context, std::uint32_t total) -> Reply {
    for (std::uint32_t done = 1; done <= total; ++done) {
      kv::platform::emit_event(context.app.events, "scan-progress",
                               nlohmann::ordered_json{{"done", done}, {"total", total}});
    }
    return kv::commands::null_reply();
  });
  CommandFrame frame(app, std::move(table));

  ASSERT_TRUE(frame.call("count_up", Json{{"total", 3}}).has_value());
  // Read straight after the call returns, with no waiting: events that could arrive after the
  // answer would make the count fall short of 3.
  auto payloads = recorder.payloads_of("scan-progress");
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[2].dump(), R"({"done":3,"total":3})");
  EXPECT_TRUE(recorder.payloads_of("asset-move-progress").empty());

  App quiet;  // no sender installed: sending is a no-op, not a failure
  kv::platform::emit_event(quiet.events, "scan-progress", nlohmann::ordered_json::object());
}

// Bodies find their folders and settings in the context the frame makes from the App, not in the
// process environment.
TEST(CommandFrame, EachBodyGetsTheAppsPlacesAndSettings) {
  kvtest::TempDir dir;
  App app;
  // Only these two places are overridden. The local app data folder is not, so it must come out as
  // "none".
  app.place_overrides.app_data = dir / "app data";
  app.place_overrides.home = dir / "home";
  app.settings.maker_web_host = "maker.example";
  CommandTable table;
  table.add("where", [](Context& context) -> Reply {
    auto app_data = context.places.app_data();
    if (!app_data) return kv::commands::error_reply(app_data.error());
    nlohmann::ordered_json answer;
    answer["appData"] = app_data->string();
    answer["home"] = context.places.home().value_or("").string();
    answer["localAppData"] = context.places.local_app_data() ? "set" : "none";
    answer["host"] = context.settings.maker_web_host;
    return kv::commands::json_reply(answer);
  });
  CommandFrame frame(app, std::move(table));

  // APPDATA contradicts the override on purpose: an answer with "/nowhere/roaming" would show that
  // the process environment was read.
  kvtest::Environment environment{{"APPDATA", "/nowhere/roaming"}, {"HOME", nullptr},
                                  {"LOCALAPPDATA", nullptr}, {"XDG_STATE_HOME", nullptr}};
  Reply reply = frame.call("where", Json::object());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Compared as text, so the members must stand in the order in which the body added them.
  EXPECT_EQ(reply->text, nlohmann::ordered_json({{"appData", (dir / "app data").string()},
                                                  {"home", (dir / "home").string()},
                                                  {"localAppData", "none"},
                                                  {"host", "maker.example"}})
                             .dump());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "app data")) << "the app data folder is made on first use";
}

// A second add under the same name throws and leaves the table with its one entry, so no command
// can silently replace another.
TEST(CommandTable, RefusesANameTwice) {
  CommandTable table;
  table.add("list_local_archive", [](Context&) { return kv::commands::null_reply(); });
  EXPECT_THROW(table.add("list_local_archive", [](Context&) { return kv::commands::null_reply(); }), std::logic_error);
  EXPECT_EQ(table.names(), std::vector<std::string>{"list_local_archive"});
}

TEST(ArgumentReader, WritesFloatsAndTextsAsTheReaderShowsThem) {
  // Whole numbers keep a ".0" so that they read as floats. The pairs around the limits show where
  // the form changes: 1e15 is written out and 1e16 is not, 0.00001 is written out and 1e-6 is not.
  const std::vector<std::pair<double, std::string>> floats = {
      {2.0, "2.0"},     {6.5, "6.5"},     {-0.25, "-0.25"},  {0.0, "0.0"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},   {1.5e300, "1.5e300"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {123.456, "123.456"},
      {4294967296.5, "4294967296.5"}, {-3.25e-9, "-3.25e-9"},
  };
  for (const auto& [value, text] : floats) EXPECT_EQ(kv::commands::float_text(value), text) << value;

  EXPECT_EQ(kv::commands::debug_quoted("plain é"), "\"plain é\"");
  EXPECT_EQ(kv::commands::debug_quoted("a\\b\"c\t\r\n\x1b\x7f"), R"("a\\b\"c\t\r\n\u{1b}\u{7f}")");
  // The length is given because a string built from the literal alone would end at the zero byte.
  EXPECT_EQ(kv::commands::debug_quoted(std::string("x\0y", 3)), R"("x\0y")");
  // The invalid byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(kv::commands::debug_quoted("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\"");
  // A cut-off sequence is one bad character, as in every other text made valid for the pages.
  EXPECT_EQ(kv::commands::debug_quoted("cut \xE2\x82 off"), "\"cut \xEF\xBF\xBD off\"");
}
