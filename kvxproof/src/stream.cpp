/*
 * Wraps descriptors, memory and other sources in callables that move bytes or return an error
 * text. A source may deliver less than was asked for, and 0 for a non-empty span means the end, so
 * read_fully keeps asking until the span is full or the source ends. Descriptors are not closed
 * here and must stay open while their callables are in use.
 */
#include "kvxproof/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "system_error_text.h"

namespace kvxproof {
namespace {

struct BufferedState {
  ByteSource inner;
  std::vector<std::uint8_t> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
};

tl::expected<std::size_t, std::string> read_buffered(BufferedState& state, std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (state.begin == state.end) {
    // A large request skips the buffer and its extra copy, but only once the buffer is drained, or
    // bytes would arrive out of order. With a capacity of 4096, a 5000-byte read goes straight
    // through, while a 100-byte read refills the buffer first.
    if (out.size() >= state.buffer.size()) return state.inner(out);
    auto got = state.inner(state.buffer);
    if (!got) return got;
    state.begin = 0;
    state.end = *got;
    if (*got == 0) return 0;
  }
  const std::size_t count = std::min(out.size(), state.end - state.begin);
  std::memcpy(out.data(), state.buffer.data() + state.begin, count);
  state.begin += count;
  return count;
}

}  // namespace

ByteSource fd_source(int fd) {
  return [fd](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
    for (;;) {
      const ssize_t got = ::read(fd, out.data(), out.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      // An interrupted read has transferred nothing, so repeating it loses no data.
      if (errno != EINTR) return tl::make_unexpected(system_error_text(errno));
    }
  };
}

ByteSource buffered_source(ByteSource inner, std::size_t capacity) {
  auto state = std::make_shared<BufferedState>();
  state->inner = std::move(inner);
  state->buffer.resize(std::max<std::size_t>(capacity, 1));
  return [state](std::span<std::uint8_t> out) { return read_buffered(*state, out); };
}

ByteSource memory_source(ByteView data) {
  // Copies of the returned source share this position and continue where another left off. The
  // data itself is not copied and must outlive them all.
  auto position = std::make_shared<std::size_t>(0);
  return [data, position](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
    const std::size_t count = std::min(out.size(), data.size() - *position);
    std::memcpy(out.data(), data.data() + *position, count);
    *position += count;
    return count;
  };
}

ByteSink fd_sink(int fd) {
  return [fd](ByteView bytes) -> tl::expected<void, std::string> {
    std::size_t done = 0;
    // One write may accept only part of the bytes, so the next resumes at done. After an error,
    // the bytes already written stay written.
    while (done < bytes.size()) {
      const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return tl::make_unexpected(system_error_text(errno));
      }
      done += static_cast<std::size_t>(put);
    }
    return {};
  };
}

tl::expected<std::size_t, std::string> read_fully(const ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = source(out.subspan(done));
    if (!got) return got;
    // Ending early is not an error: the caller sees it as a count below the span's size.
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

}  // namespace kvxproof
