// The blocking pool: the threads on which command bodies run, so that the window's main thread never
// does file, dialog, hashing or network work.
//
// The pool starts with no threads and adds one whenever a job arrives and no thread is free, up to
// `max_threads`; threads then stay for the pool's life. Jobs beyond that wait their turn in arrival
// order. submit() is safe from any thread, including from inside a job. Destroying the pool cancels
// the jobs still waiting (their `cancel` runs on the destroying thread) and waits for running ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::commands {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. Exactly one of `run` (on a pool thread) or `cancel` (when the pool shuts down
  // before the job starts) is called. Exceptions from either are swallowed.
  void submit(std::function<void()> run, std::function<void()> cancel);

  // The number of threads started so far.
  std::size_t thread_count() const;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> cancel;
  };

  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;    // threads waiting for a job that no one has claimed yet
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace kv::commands
