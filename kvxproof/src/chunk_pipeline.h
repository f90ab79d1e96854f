// The hand-over between the threads of one package read or write: a fixed set of batches (runs of
// consecutive chunks in one buffer) goes round from a producer that fills them in chunk order,
// through optional workers that process them in any order, to the calling thread, which takes
// them back in chunk order. The producer ends the run with the outcome of what it could not put
// in a batch (an error at a chunk, or the checks after the last one); the consumer sees it only
// after every batch submitted before it, so the first error in chunk order is the one reported.
//
// Memory is fixed when the pipeline is made: `batch_count` buffers of `batch_bytes` and their chunk
// lists. Every thread it starts is joined before its destructor returns. A broken hand-over (a
// batch out of order, one returned twice) aborts the process: results past it could not be trusted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kvxproof/chunk_cipher.h"

namespace kvxproof {

[[noreturn]] inline void pipeline_invariant_broken(const char* what) {
  std::fprintf(stderr, "kvxproof: chunk pipeline invariant broken: %s\n", what);
  std::abort();
}

// One chunk inside a batch: its place in the package and where its bytes sit in the batch buffer.
struct BatchChunk {
  std::uint64_t index = 0;
  std::uint64_t media_offset = 0;
  std::size_t at = 0;  // offset in Batch::bytes
  std::uint32_t length = 0;
  ChunkTag tag{};
};

// Leaves new elements uninitialised: a batch buffer is always filled before it is read, and zeroing
// megabytes of buffers that a small file never touches costs more than the whole file.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
};

// Consecutive chunks sharing one buffer.
struct Batch {
  std::uint64_t sequence = 0;     // the order the consumer takes it in, set by submit()
  std::vector<BatchChunk> chunks;  // reserved at max_chunks, never grown past it
  std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> bytes;  // fixed size batch_bytes
  std::size_t used = 0;             // bytes of `bytes` the chunks fill
  // Set by a worker: the first chunk it could not process; chunks after it are left as they were.
  std::optional<std::uint64_t> failed_chunk;
  // Set by a worker that hashes the batch: the SHA-256 of its used bytes, and whether they differ
  // from what an earlier reading of the same media range hashed to.
  Sha256Digest digest{};
  bool differs = false;
  // Set by a worker that writes the batch out itself: the system's text of its failed write.
  std::optional<std::string> write_error;

  void clear() {
    chunks.clear();
    used = 0;
    failed_chunk.reset();
    differs = false;
    write_error.reset();
  }
  bool full(std::size_t next_length) const {
    return chunks.size() == chunks.capacity() || bytes.size() - used < next_length;
  }
  std::span<std::uint8_t> bytes_of(const BatchChunk& chunk) { return {bytes.data() + chunk.at, chunk.length}; }
};

// `Outcome` is what ends the run: an error type, empty-constructible for "no error".
template <typename Outcome>
class BatchPipeline {
 public:
  // What the consumer gets next: a batch, or the end of the run with the producer's outcome.
  struct Next {
    Batch* batch = nullptr;
    std::optional<Outcome> failure;  // with batch == nullptr: the producer's error, if any
  };

  BatchPipeline(std::size_t batch_count, std::size_t batch_bytes, std::size_t max_chunks)
      : batches_(batch_count), ready_(batch_count, nullptr) {
    if (batch_count == 0 || batch_bytes == 0 || max_chunks == 0) pipeline_invariant_broken("empty pipeline");
    for (Batch& batch : batches_) {
      batch.bytes.resize(batch_bytes);
      batch.chunks.reserve(max_chunks);
      free_.push_back(&batch);
    }
  }
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;
  ~BatchPipeline() { stop_and_join(); }

  // Starts `producer` on a thread of its own and `worker_count` threads running `work` (given the
  // batch and the worker's number) on each submitted batch; with no workers, batches go straight
  // to the consumer. False when the system refuses a thread, with `error` set to its text; whatever
  // started is stopped again.
  bool start(std::function<void()> producer, std::size_t worker_count,
             std::function<void(Batch&, std::size_t)> work, std::string& error) {
    work_ = std::move(work);
    has_workers_ = worker_count > 0;
    try {
      for (std::size_t i = 0; i < worker_count; ++i) threads_.emplace_back([this, i] { run_worker(i); });
      threads_.emplace_back(std::move(producer));
    } catch (const std::system_error& failure) {
      error = failure.code().message() + " (os error " + std::to_string(failure.code().value()) + ")";
      stop_and_join();
      return false;
    }
    return true;
  }

  // Producer: an empty batch to fill, or null once the consumer has stopped the run.
  Batch* take_free() {
    std::unique_lock lock(mutex_);
    free_changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    Batch* batch = free_.front();
    free_.pop_front();
    batch->clear();
    return batch;
  }

  // Producer: hands a filled batch on, or back to the free set when it holds no chunk.
  void submit(Batch* batch) {
    std::lock_guard lock(mutex_);
    if (batch->chunks.empty()) {
      free_.push_back(batch);
      free_changed_.notify_one();
    } else {
      batch->sequence = next_submitted_++;
      if (has_workers_) {
        work_queue_.push_back(batch);
        work_changed_.notify_one();
      } else {
        place_ready(batch);
      }
    }
  }

  // Producer: no more batches; `failure` is the error that stopped it, if any.
  void finish(std::optional<Outcome> failure) {
    std::lock_guard lock(mutex_);
    producer_failure_ = std::move(failure);
    producer_done_ = true;
    ready_changed_.notify_all();
  }

  // Consumer: the next batch in order, or the end of the run once every batch was taken.
  Next next() {
    std::unique_lock lock(mutex_);
    Batch** slot = &ready_[next_consumed_ % ready_.size()];
    ready_changed_.wait(lock, [&] { return *slot != nullptr || (producer_done_ && next_consumed_ == next_submitted_); });
    if (*slot == nullptr) return Next{nullptr, producer_failure_};
    Batch* batch = std::exchange(*slot, nullptr);
    if (batch->sequence != next_consumed_) pipeline_invariant_broken("batch taken out of order");
    ++next_consumed_;
    return Next{batch, std::nullopt};
  }

  // Consumer: gives a batch it has finished with back to the producer.
  void release(Batch* batch) {
    std::lock_guard lock(mutex_);
    free_.push_back(batch);
    if (free_.size() > batches_.size()) pipeline_invariant_broken("batch released twice");
    free_changed_.notify_one();
  }

  // Ends the run early (the consumer failed) or late (it is done); joins every thread.
  void stop_and_join() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      free_changed_.notify_all();
      work_changed_.notify_all();
      ready_changed_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void place_ready(Batch* batch) {
    Batch*& slot = ready_[batch->sequence % ready_.size()];
    if (slot != nullptr) pipeline_invariant_broken("two batches in one place");
    slot = batch;
    ready_changed_.notify_all();
  }

  void run_worker(std::size_t worker) {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_changed_.wait(lock, [&] { return stopped_ || !work_queue_.empty(); });
        if (stopped_) return;
        batch = work_queue_.front();
        work_queue_.pop_front();
      }
      work_(*batch, worker);
      std::lock_guard lock(mutex_);
      place_ready(batch);
    }
  }

  std::vector<Batch> batches_;
  std::function<void(Batch&, std::size_t)> work_;
  bool has_workers_ = false;
  std::vector<std::thread> threads_;

  // Everything below is guarded by mutex_. A batch is in exactly one of: free_, with the producer,
  // work_queue_, with a worker, ready_ (at sequence % size), or with the consumer.
  std::mutex mutex_;
  // Each side waits on its own: the producer for a free batch, the workers for work, the consumer
  // for the next batch in order, so that a hand-over wakes only a thread that can use it.
  std::condition_variable free_changed_;
  std::condition_variable work_changed_;
  std::condition_variable ready_changed_;
  std::deque<Batch*> free_;
  std::deque<Batch*> work_queue_;
  std::vector<Batch*> ready_;
  std::uint64_t next_submitted_ = 0;
  std::uint64_t next_consumed_ = 0;
  bool producer_done_ = false;
  bool stopped_ = false;
  std::optional<Outcome> producer_failure_;
};

}  // namespace kvxproof
