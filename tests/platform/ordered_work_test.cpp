// Work on several threads whose results the caller takes in the items' order.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ordered_work.h"

using kv::platform::OrderedWork;

// Item 0 cannot end before item 3 has: the results still come back as the items' own, in order.
TEST(OrderedWork, ResultsComeInTheItemsOrderWhateverOrderTheyEndIn) {
  std::mutex mutex;
  std::condition_variable third_done;
  bool third_ended = false;
  OrderedWork<std::string> work(
      6,
      [&](std::size_t i) {
        if (i == 0) {
          std::unique_lock lock(mutex);
          third_done.wait(lock, [&] { return third_ended; });
        }
        if (i == 3) {
          std::scoped_lock lock(mutex);
          third_ended = true;
          third_done.notify_all();
        }
        return "item " + std::to_string(i);
      },
      2);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(work.take(i), "item " + std::to_string(i));
}

// A caller that stops after its first result (a failure) leaves the rest of a long list unstarted:
// workers stay within a window of the item taken next.
TEST(OrderedWork, DroppingTheWorkStartsNothingBeyondTheWindow) {
  std::atomic<int> started{0};
  {
    OrderedWork<int> work(
        1000, [&](std::size_t i) { return ++started, static_cast<int>(i); }, 2);
    EXPECT_EQ(work.take(0), 0);
  }
  EXPECT_GE(started.load(), 1);
  EXPECT_LE(started.load(), 5);
}

// Notes posted by an item reach the caller with that item, in the order posted, whichever items
// run at the same time.
TEST(OrderedWork, NotesReachTheCallerWithTheirItemInOrder) {
  OrderedWork<std::size_t, std::string> work(
      6,
      [](std::size_t i, const OrderedWork<std::size_t, std::string>::Post& post) {
        post(std::to_string(i) + "a");
        post(std::to_string(i) + "b");
        return i;
      },
      3);
  for (std::size_t i = 0; i < 6; ++i) {
    std::vector<std::string> notes;
    EXPECT_EQ(work.take(i, [&](std::string& note) { notes.push_back(note); }), i);
    EXPECT_EQ(notes, (std::vector<std::string>{std::to_string(i) + "a", std::to_string(i) + "b"}));
  }
}

// After a failure the caller stops the work and still takes every item already started (to undo
// what they did); nothing beyond the window was started.
TEST(OrderedWork, AfterStopEveryStartedItemCanStillBeTaken) {
  std::atomic<int> ran{0};
  OrderedWork<int> work(
      1000, [&](std::size_t i) { return ++ran, static_cast<int>(i); }, 2);
  EXPECT_EQ(work.take(0), 0);
  const std::size_t started = work.stop();
  EXPECT_GE(started, 1U);
  EXPECT_LE(started, 5U);
  for (std::size_t i = 1; i < started; ++i) EXPECT_EQ(work.take(i), static_cast<int>(i));
  EXPECT_EQ(static_cast<std::size_t>(ran.load()), started);
}
