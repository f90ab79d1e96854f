// Byte streams for the proof package reader and writer: a source the reader pulls from and a
// sink that receives media, as plain callables, with ready-made ones over file descriptors and
// memory.
//
// A source or sink object is used by one thread at a time; the descriptors behind them are not
// owned and stay open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "kvxproof/crypto.h"

namespace kvxproof {

// Reads up to out.size() bytes into `out`: the count read (0 only at the end of the stream), or
// the system's error text.
using ByteSource = std::function<tl::expected<std::size_t, std::string>(std::span<std::uint8_t> out)>;
// Takes all of `bytes`, or fails with the system's error text.
using ByteSink = std::function<tl::expected<void, std::string>(ByteView bytes)>;

// One read(2) on `fd` per call (retried on EINTR). The caller keeps `fd` open and closes it.
ByteSource fd_source(int fd);
// `inner` behind a read buffer of `capacity` bytes; requests as large as the buffer bypass it.
ByteSource buffered_source(ByteSource inner, std::size_t capacity);
// The bytes of `data`, which must outlive the source.
ByteSource memory_source(ByteView data);
// Writes every byte to `fd`, retrying short writes and EINTR. The caller keeps `fd` open.
ByteSink fd_sink(int fd);

// Reads from `source` until `out` is full or the stream ends: the count read, or the error text.
tl::expected<std::size_t, std::string> read_fully(const ByteSource& source, std::span<std::uint8_t> out);

}  // namespace kvxproof
