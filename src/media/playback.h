// The local player: a small HTTP/1.1 server on 127.0.0.1 through which the pages' video, audio and
// frame elements fetch registered files, with single byte ranges for seeking.
//
// A caller registers a file and gets a URL holding an unguessable token; the file is not looked at
// until a request for it arrives (a missing file answers 404 then). The server is process-wide: it
// starts at the first successful registration, on the port that call names, and runs until the
// process ends; tokens are never removed. Every connection serves one request and is closed.
//
// Thread-safety: register_playback may be called from any thread at any time. The listener thread
// ("playback") serves each connection on a thread of its own, at most kMaxPlaybackConnections at once;
// a client that stalls is dropped at a deadline, so it can pin neither a thread nor the listener.
// The pure pieces below are exposed for tests and are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/folder_hold.h"

namespace kv::media {

// Error prefix when the listener cannot be set up; the system's text follows.
inline constexpr std::string_view kPlayerCouldNotStart = "The player could not start: ";
// Kept for callers that show every player failure; a C++ mutex cannot be left poisoned, so this
// server never returns it.
inline constexpr std::string_view kPlayerBusy = "The player is busy.";

// The shipped program's port; only the test runner and test builds choose another.
inline constexpr std::uint16_t kDefaultPlaybackPort = 47631;

// Registers `file` with the local player and gives its URL,
// "http://127.0.0.1:<port>/p/<32 lower-case hexadecimal digits>", or the text "The player could not
// start: " + the system's text when the listener cannot be bound (a port taken by another program
// included; the next call tries again). The first successful call starts the server on `port`
// (callers pass context.settings.playback_port; 0 takes a free port, for tests); once it runs, every
// call gets a URL on the port it runs on, whatever `port` says. Registering a path twice gives two
// tokens. `hold`, when given, is kept with the token, so the folder of a plain copy stays out of every
// clean-up's reach for as long as the player serves it.
tl::expected<std::string, std::string> register_playback(const std::filesystem::path& file, std::uint16_t port,
                                                         platform::SharedFolderHold hold = nullptr);

// ---- Pieces of the server, exposed for tests ----

inline constexpr int kMaxPlaybackConnections = 64;           // connections served at once
inline constexpr std::size_t kPlaybackHeadLimit = 8191;      // head bytes read before parsing anyway
inline constexpr std::size_t kPlaybackChunk = 65536;         // body bytes per read and per send deadline
inline constexpr auto kPlaybackSilenceLimit = std::chrono::seconds(5);   // no byte of the head for this long
inline constexpr auto kPlaybackHeadDeadline = std::chrono::seconds(10);  // the whole head, from accept
inline constexpr auto kPlaybackChunkDeadline = std::chrono::seconds(30); // each 64 KiB of body

// A satisfiable byte range, both ends inclusive.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// One number of a range: unsigned 64-bit decimal digits with an optional leading '+' and nothing
// else; none for an empty text, a bare sign, any other character or an overflow.
std::optional<std::uint64_t> parse_range_end(std::string_view text);

// The single range a Range header value asks of a non-empty file of `size` bytes ("bytes=S-" or
// "bytes=S-E", the end lowered to the last byte); none when unsatisfiable (another unit, a suffix
// range, several ranges, a start at or past the end, an end below the start).
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size);

// "bytes <start>-<end>/<size>".
std::string content_range_value(const ByteRange& range, std::uint64_t size);

// The Content-Type for a file, by its extension in ASCII lower case ("application/octet-stream" when
// unknown, missing or not UTF-8).
std::string_view playback_mime_type(const std::filesystem::path& file);

// The port the server listens on; none before it started.
std::optional<std::uint16_t> playback_port_in_use();

}  // namespace kv::media
