// Work on several threads whose results the caller takes in the items' order.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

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
