// Items of work run on a few threads while the calling thread takes their results one by one, in
// the items' order: what the caller does with each result (events, the first failure, the catalogue
// write after them all) happens in the same order as if it had done the work itself.
//
// Workers start items lowest first and run at most a window of items ahead of the one the caller
// takes next, so a failure found by the caller leaves only that window started. Dropping the work
// starts nothing more and waits for the items under way; their results are discarded. `work` must be
// safe to call from several threads at once for distinct items.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kv::platform {

// Threads for work that is mostly processor-bound, such as a key derivation per item: the machine's
// hardware threads, at least 1 and at most 8.
inline unsigned bounded_worker_count() {
  return std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
}

template <typename Result>
class OrderedWork {
 public:
  OrderedWork(std::size_t count, std::function<Result(std::size_t)> work, unsigned threads = bounded_worker_count())
      : work_(std::move(work)), results_(count), window_(std::size_t{2} * std::max(threads, 1U)) {
    const std::size_t started = std::min<std::size_t>(std::max(threads, 1U), count);
    workers_.reserve(started);
    for (std::size_t i = 0; i < started; ++i) workers_.emplace_back([this] { run(); });
  }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  ~OrderedWork() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // The result of item `i`, once it is done. Items are taken in order, each once.
  Result take(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_[i].has_value(); });
    Result result = std::move(*results_[i]);
    results_[i].reset();
    taken_ = i + 1;
    lock.unlock();
    changed_.notify_all();
    return result;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || next_ >= results_.size() || next_ < taken_ + window_; });
      if (stopping_ || next_ >= results_.size()) return;
      const std::size_t i = next_++;
      lock.unlock();
      Result result = work_(i);
      lock.lock();
      results_[i] = std::move(result);
      changed_.notify_all();
    }
  }

  std::function<Result(std::size_t)> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result>> results_;
  std::size_t window_;
  std::size_t next_ = 0;   // the next item a worker starts
  std::size_t taken_ = 0;  // items the caller has taken
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // last: they start once everything above is ready
};

}  // namespace kv::platform
