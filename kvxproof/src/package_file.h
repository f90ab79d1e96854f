// The package file while the writer fills it: a temporary file beside the target (unnamed until
// it is complete, where the file system allows), writeback started as it fills so that the flush
// before the rename finds little left to do, and a buffered writer for the writes in media order.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "kvxproof/crypto.h"
#include "kvxproof/stream.h"
#include "system_error_text.h"
#include "unique_fd.h"

namespace kvxproof {

inline constexpr std::size_t kIoBufferBytes = 1024 * 1024;
// How much of the package is written between two requests to start writing it out.
inline constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// The temporary package file: removed when its owner goes out of scope unless it was renamed.
class TemporaryFile {
 public:
  static tl::expected<TemporaryFile, std::string> create(std::filesystem::path path) {
    // A fresh random name: never reuse or follow whatever might already sit there.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return tl::make_unexpected(system_error_text(errno));
    return TemporaryFile(std::move(path), std::move(fd));
  }
  // A file with no name yet in the folder of `path` (where the file system has such files), which
  // gets `path` as its name from name_and_flush(): until then no one can open it, and if the
  // process ends it goes with it. Elsewhere, a file created at `path` at once.
  static tl::expected<TemporaryFile, std::string> create_unnamed(std::filesystem::path path) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
      TemporaryFile file({}, std::move(fd));
      file.unnamed_path_ = std::move(path);
      return file;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR) return tl::make_unexpected(system_error_text(errno));
    return create(std::move(path));
  }
  ~TemporaryFile() {
    if (!path_.empty()) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }
  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        unnamed_path_(std::exchange(other.unnamed_path_, {})),
        fd_(std::move(other.fd_)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;

  int fd() const { return fd_.get(); }

  // Gives the file its name (see create_unnamed) and flushes it to disk.
  tl::expected<void, std::string> name_and_flush() {
    if (auto named = name(); !named) return named;
    if (::fsync(fd_.get()) != 0) return tl::make_unexpected(system_error_text(errno));
    return {};
  }

  // Flushes to disk, closes and renames over `target`.
  tl::expected<void, std::string> commit(const std::filesystem::path& target) {
    if (auto flushed = name_and_flush(); !flushed) return flushed;
    if (auto closed = fd_.close(); !closed) return closed;
    if (::rename(path_.c_str(), target.c_str()) != 0) return tl::make_unexpected(system_error_text(errno));
    path_.clear();
    sync_folder(target.parent_path());
    return {};
  }

 private:
  // Gives a file made by create_unnamed its name; a named file keeps its own.
  tl::expected<void, std::string> name() {
    if (unnamed_path_.empty()) return {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, unnamed_path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return tl::make_unexpected(system_error_text(errno));
    }
    path_ = std::exchange(unnamed_path_, {});
    return {};
  }

  TemporaryFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // Makes the rename itself durable; the package is already complete, so a failure is ignored.
  static void sync_folder(const std::filesystem::path& folder) {
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  }

  std::filesystem::path path_;          // empty once renamed, or while unnamed
  std::filesystem::path unnamed_path_;  // the name an unnamed file will get
  UniqueFd fd_;
};

// Asks the kernel to start writing out the pages of `fd` up to what was written so far, from a
// thread of its own: starting writeback can wait on the disk's queue, and the writing thread should
// not. Only a hint: a failure shows again, and is reported, at the flush to disk. Without a thread
// it asks on the caller's. Joined by stop() or the destructor, before `fd` may close.
class BackgroundWriteback {
 public:
  explicit BackgroundWriteback(int fd) : fd_(fd) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Writeback is then started inline.
    }
  }
  BackgroundWriteback(const BackgroundWriteback&) = delete;
  BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;
  ~BackgroundWriteback() { stop(); }

  void written_up_to(std::uint64_t end) {
    if (!thread_.joinable()) {
      start_writeback(inline_started_, end);
      inline_started_ = end;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      end_ = end;
    }
    changed_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void start_writeback(std::uint64_t from, std::uint64_t to) const {
    ::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
  }

  void run() {
    std::uint64_t started = 0;
    for (;;) {
      std::uint64_t end = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || end_ > started; });
        if (stopped_) return;
        end = end_;
      }
      start_writeback(started, end);
      started = end;
    }
  }

  int fd_;
  std::uint64_t inline_started_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t end_ = 0;  // guarded by mutex_
  bool stopped_ = false;   // guarded by mutex_
  std::thread thread_;
};

// Collects small writes into one buffer; writes as large as the buffer go straight through.
// Every few MiB it has the kernel start writing the new pages out, so that the flush before the
// rename finds little left to do and a large package does not pile up dirty pages.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd), sink_(fd_sink(fd)), writeback_(fd) { buffer_.reserve(kIoBufferBytes); }

  // Flushes the buffer and ends the writeback thread: the file may be flushed and closed after.
  tl::expected<void, std::string> finish() {
    auto flushed = flush();
    writeback_.stop();
    return flushed;
  }

  tl::expected<void, std::string> write(ByteView bytes) {
    if (buffer_.size() + bytes.size() > kIoBufferBytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= kIoBufferBytes) return write_through(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  tl::expected<void, std::string> flush() {
    if (buffer_.empty()) return {};
    auto written = write_through(ByteView(buffer_));
    buffer_.clear();
    return written;
  }

  // Writes every byte of `parts` after what is buffered, in as few system calls as it can; the
  // entries of `parts` are used up on the way.
  tl::expected<void, std::string> write_gathered(std::span<iovec> parts) {
    if (auto flushed = flush(); !flushed) return flushed;
    std::uint64_t total = 0;
    for (const iovec& part : parts) total += part.iov_len;
    while (!parts.empty()) {
      const ssize_t put = ::writev(fd_, parts.data(), static_cast<int>(std::min<std::size_t>(parts.size(), IOV_MAX)));
      if (put < 0) {
        if (errno == EINTR) continue;
        return tl::make_unexpected(system_error_text(errno));
      }
      parts = skip_written(parts, static_cast<std::size_t>(put));
    }
    note_written(total);
    return {};
  }

  ByteSink as_sink() {
    return [this](ByteView bytes) { return write(bytes); };
  }

 private:
  // What is left of `parts` once `count` bytes of them were written.
  static std::span<iovec> skip_written(std::span<iovec> parts, std::size_t count) {
    while (!parts.empty() && count >= parts.front().iov_len) {
      count -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<std::uint8_t*>(parts.front().iov_base) + count;
      parts.front().iov_len -= count;
    }
    return parts;
  }

  tl::expected<void, std::string> write_through(ByteView bytes) {
    auto written = sink_(bytes);
    if (!written) return written;
    note_written(bytes.size());
    return {};
  }

  void note_written(std::uint64_t count) {
    written_ += count;
    if (written_ - started_writeback_ >= kWritebackStep) {
      writeback_.written_up_to(written_);
      started_writeback_ = written_;
    }
  }

  int fd_;
  ByteSink sink_;
  BackgroundWriteback writeback_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t started_writeback_ = 0;
};

}  // namespace kvxproof
