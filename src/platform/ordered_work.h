// Items of work run on a few threads while the calling thread takes their results one by one, in
// the items' order: what the caller does with each result (events, the first failure, the catalogue
// write after them all) happens in the same order as if it had done the work itself.
//
// An item may also post notes while it runs (progress, say); the caller receives an item's notes,
// in the order posted, while it waits for that item's result, so the notes of the item it waits on
// arrive as they are posted and those of items further ahead arrive once it reaches them.
//
// Workers start items lowest first and run at most a window of items ahead of the one the caller
// takes next, so a failure found by the caller leaves only that window started. `stop` starts
// nothing more and lets the caller take the items already started (to undo what they did); dropping
// the work does the same and discards their results. `work` must be safe to call from several
// threads at once for distinct items.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace kv::platform {

// Threads for work that is mostly processor-bound, such as a key derivation per item: the machine's
// hardware threads, at least 1 and at most kMaxWorkers (each worker holds one item's buffers).
inline constexpr unsigned kMaxWorkers = 32;
inline unsigned bounded_worker_count() {
  return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxWorkers);
}

// Threads for work that is mostly creating or removing many small files: a file system serves a few
// at once, but past about eight they only wait on its allocation and folder locks (measured on ext4,
// where 32 writers took four times as long as eight).
inline constexpr unsigned kMaxFileWorkers = 8;
inline unsigned file_worker_count() {
  return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxFileWorkers);
}

template <typename Result, typename Note = std::monostate>
class OrderedWork {
 public:
  // Hands a note of the running item to the caller.
  using Post = std::function<void(Note)>;
  using NotedWork = std::function<Result(std::size_t, const Post&)>;

  OrderedWork(std::size_t count, NotedWork work, unsigned threads = bounded_worker_count())
      : work_(std::move(work)), results_(count), notes_(count), window_(std::size_t{2} * std::max(threads, 1U)) {
    const std::size_t started = std::min<std::size_t>(std::max(threads, 1U), count);
    workers_.reserve(started);
    for (std::size_t i = 0; i < started; ++i) workers_.emplace_back([this] { run(); });
  }

  OrderedWork(std::size_t count, std::function<Result(std::size_t)> work, unsigned threads = bounded_worker_count())
      : OrderedWork(count, NotedWork([work = std::move(work)](std::size_t i, const Post&) { return work(i); }),
                    threads) {}

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  ~OrderedWork() {
    stop();
    for (std::thread& worker : workers_) worker.join();
  }

  // The result of item `i`, once it is done; before that, each note it posts goes to `deliver` on
  // this thread. Items are taken in order, each once; after `stop`, only items started before it.
  Result take(std::size_t i, const std::function<void(Note&)>& deliver = {}) {
    std::unique_lock lock(mutex_);
    std::size_t delivered = 0;
    while (true) {
      changed_.wait(lock, [&] { return results_[i].has_value() || notes_[i].size() > delivered; });
      while (notes_[i].size() > delivered) {
        Note note = std::move(notes_[i][delivered++]);
        lock.unlock();
        if (deliver) deliver(note);
        lock.lock();
      }
      if (results_[i].has_value()) break;
    }
    Result result = std::move(*results_[i]);
    results_[i].reset();
    notes_[i] = {};
    taken_ = i + 1;
    lock.unlock();
    changed_.notify_all();
    return result;
  }

  // Starts no more items; returns how many were started, all of which the caller may still take.
  std::size_t stop() {
    std::size_t started = 0;
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
      started = next_;
    }
    changed_.notify_all();
    return started;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || next_ >= results_.size() || next_ < taken_ + window_; });
      if (stopping_ || next_ >= results_.size()) return;
      const std::size_t i = next_++;
      lock.unlock();
      const Post post = [this, i](Note note) {
        {
          std::scoped_lock posting(mutex_);
          notes_[i].push_back(std::move(note));
        }
        changed_.notify_all();
      };
      Result result = work_(i, post);
      lock.lock();
      results_[i] = std::move(result);
      changed_.notify_all();
    }
  }

  NotedWork work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result>> results_;
  std::vector<std::vector<Note>> notes_;  // per item, posted and not yet cleared by its take
  std::size_t window_;
  std::size_t next_ = 0;   // the next item a worker starts
  std::size_t taken_ = 0;  // items the caller has taken
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // last: they start once everything above is ready
};

}  // namespace kv::platform
