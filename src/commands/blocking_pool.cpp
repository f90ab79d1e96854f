#include "commands/blocking_pool.h"

#include <pthread.h>

namespace kv::commands {
namespace {

void call_quietly(const std::function<void()>& function) {
  if (!function) return;
  try {
    function();
  } catch (...) {
    // A job reports its own failures; one that escapes must not take the thread down.
  }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::deque<Job> cancelled;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cancelled.swap(queue_);
  }
  wake_.notify_all();
  for (auto& job : cancelled) call_quietly(job.cancel);
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::submit(std::function<void()> run, std::function<void()> cancel) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(Job{std::move(run), std::move(cancel)});
      if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
      }
      wake_.notify_one();
      return;
    }
  }
  call_quietly(cancel);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::work() {
  pthread_setname_np(pthread_self(), "kv-blocking");
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    call_quietly(job.run);
    job = Job{};  // release what the job captured before waiting again
    lock.lock();
  }
}

}  // namespace kv::commands
