#include "media/playback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "catalogue/text.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/uuid.h"

namespace kv::media {
namespace {

using Clock = std::chrono::steady_clock;
using platform::FileHandle;

constexpr int kListenBacklog = 128;
constexpr std::size_t kHeadReadSize = 512;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// A failed accept that repeats at once (out of descriptors, say) must not spin the listener.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// A registered file, with the hold that keeps its folder from being cleaned away while it is served.
struct Registered {
  std::filesystem::path path;
  platform::SharedFolderHold hold;
};

// Token to file; entries live until the process ends.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Registered> files;
};

// Connections in service, so that the listener never starts more than the cap.
struct Slots {
  std::mutex mutex;
  std::condition_variable freed;
  int busy = 0;
};

struct Server {
  std::mutex start_mutex;
  bool started = false;  // guarded by start_mutex
  std::atomic<std::uint16_t> port{0};
  Registry registry;
  Slots slots;
};

// Never destroyed: connection threads may still run while the process's statics are torn down.
Server& server() {
  static Server* const instance = new Server;
  return *instance;
}

void take_slot(Slots& slots) {
  std::unique_lock lock(slots.mutex);
  slots.freed.wait(lock, [&] { return slots.busy < kMaxPlaybackConnections; });
  ++slots.busy;
}

void give_slot(Slots& slots) {
  {
    std::lock_guard lock(slots.mutex);
    --slots.busy;
  }
  slots.freed.notify_one();
}

int milliseconds_until(Clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// Waits until `socket` is ready for `events` or the wait of `cap` (or the deadline) runs out.
bool wait_for(int socket, short events, Clock::time_point deadline,
              std::chrono::milliseconds cap = std::chrono::milliseconds(kPlaybackChunkDeadline)) {
  for (;;) {
    const int wait = milliseconds_until(deadline, cap);
    if (wait <= 0) return false;
    pollfd entry{socket, events, 0};
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Sends all of `bytes` before `deadline`; false when the client left, failed or was too slow.
bool send_all(int socket, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(socket, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    default: return "Range not satisfiable";
  }
}

// The head of an answer without a body (204, 404, 405, 416); `size` is the file size a 416 names.
void write_empty_response(int socket, int status, std::uint64_t size = 0) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\nAccept-Ranges: bytes\r\n",
                                 status, reason_of(status));
  if (status == 416) head += fmt::format("Content-Range: bytes */{}\r\n", size);
  head += "\r\n";
  send_all(socket, head, Clock::now() + kPlaybackChunkDeadline);
}

// The head of a file answer (200, 206); `range` only for 206.
bool write_response_head(int socket, int status, std::string_view mime, std::uint64_t length, std::uint64_t size,
                         const std::optional<ByteRange>& range) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n",
      status, reason_of(status), mime, length);
  if (range) head += fmt::format("Content-Range: {}\r\n", content_range_value(*range, size));
  head += "\r\n";
  return send_all(socket, head, Clock::now() + kPlaybackChunkDeadline);
}

// Copies `length` bytes from `offset` of the file through a buffer of one chunk, for files the
// kernel cannot splice into a socket.
void copy_body_by_reads(int socket, int file, std::uint64_t offset, std::uint64_t length) {
  std::vector<char> chunk(kPlaybackChunk);
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPlaybackChunk));
    const ssize_t got = ::pread(file, chunk.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the file shrank, or a read error: the answer ends short
    if (!send_all(socket, {chunk.data(), static_cast<std::size_t>(got)}, Clock::now() + kPlaybackChunkDeadline)) return;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
}

// Streams the body in chunks of at most 64 KiB, each of which must leave within its own deadline.
void copy_body(int socket, int file, std::uint64_t offset, std::uint64_t length) {
  auto position = static_cast<off_t>(offset);
  while (length > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPlaybackChunk));
    const auto deadline = Clock::now() + kPlaybackChunkDeadline;
    while (want > 0) {
      const ssize_t sent = ::sendfile(socket, file, &position, want);
      if (sent > 0) {
        want -= static_cast<std::size_t>(sent);
        length -= static_cast<std::uint64_t>(sent);
      } else if (sent == 0) {
        return;  // the file shrank since its size was taken
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_for(socket, POLLOUT, deadline)) return;
      } else if ((errno == EINVAL || errno == ENOSYS) && static_cast<std::uint64_t>(position) == offset) {
        copy_body_by_reads(socket, file, offset, length);
        return;
      } else {
        return;
      }
    }
  }
}

// The request head as it arrived: up to the blank line, past kPlaybackHeadLimit bytes, or up to the
// peer's close. None on a receive error, on kPlaybackSilenceLimit without a byte, or when the whole
// head has not come within kPlaybackHeadDeadline of `accepted`.
std::optional<std::string> read_request_head(int socket, Clock::time_point accepted) {
  const auto deadline = accepted + kPlaybackHeadDeadline;
  const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(kPlaybackSilenceLimit);
  std::string head;
  std::array<char, kHeadReadSize> buffer{};
  for (;;) {
    if (head.size() > 3 && head.find(kHeadEnd) != std::string::npos) return head;
    if (head.size() > kPlaybackHeadLimit) return head;
    if (!wait_for(socket, POLLIN, deadline, silence)) return std::nullopt;
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (got == 0) return head;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    head.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// The first `count` words of `line` (valid UTF-8) separated by white space as Unicode defines it.
std::vector<std::string_view> first_words(std::string_view line, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t at = 0; at < line.size() && words.size() < count;) {
    const std::size_t here = at;
    const bool space = u_isUWhiteSpace(static_cast<UChar32>(catalogue::next_code_point(line, at)));
    if (space && word_start != std::string_view::npos) {
      words.push_back(line.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos && words.size() < count) words.push_back(line.substr(word_start));
  return words;
}

struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> range;
};

Request parse_request(std::string_view raw) {
  const std::string text = catalogue::to_valid_utf8(raw);
  Request request;
  std::size_t line_start = 0;
  bool first = true;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string_view line = std::string_view(text).substr(line_start, line_end - line_start);
    if (first) {
      const auto words = first_words(line, 2);
      if (!words.empty()) request.method = words[0];
      if (words.size() > 1) request.target = words[1];
      first = false;
    } else if (!request.range && line.find(':') == 5 && catalogue::ascii_lower(line.substr(0, 5)) == "range") {
      request.range = std::string(catalogue::trim_white_space(line.substr(6)));
    }
    line_start = line_end + 2;
  }
  return request;
}

// The token of a "/p/<hex>" target, exactly as received; none for every other target.
std::optional<std::string> token_of(std::string_view target) {
  constexpr std::string_view prefix = "/p/";
  if (!target.starts_with(prefix)) return std::nullopt;
  const std::string_view token = target.substr(prefix.size());
  if (token.empty()) return std::nullopt;
  const bool hex = std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!hex) return std::nullopt;
  return std::string(token);
}

std::optional<std::filesystem::path> registered_file(const std::string& token) {
  Registry& registry = server().registry;
  std::lock_guard lock(registry.mutex);
  const auto found = registry.files.find(token);
  if (found == registry.files.end()) return std::nullopt;
  return found->second.path;
}

void serve_file(int socket, const Request& request, const std::filesystem::path& path) {
  // Opened without blocking and refused unless regular, so a FIFO or device swapped in cannot hang us.
  auto file = platform::open_regular_file(path, platform::AtLink::follow);
  if (!file) return write_empty_response(socket, 404);
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::string_view mime = playback_mime_type(path);

  if (size == 0) {
    write_response_head(socket, 200, mime, 0, 0, std::nullopt);
  } else if (request.method == "GET") {
    if (!request.range) {
      if (write_response_head(socket, 200, mime, size, size, std::nullopt)) copy_body(socket, file->get(), 0, size);
      return;
    }
    const auto range = parse_byte_range(*request.range, size);
    if (!range) return write_empty_response(socket, 416, size);
    const std::uint64_t length = range->end - range->start + 1;
    if (write_response_head(socket, 206, mime, length, size, range)) copy_body(socket, file->get(), range->start, length);
  } else if (request.method == "HEAD") {
    write_response_head(socket, 200, mime, size, size, std::nullopt);
  } else {
    write_empty_response(socket, 405);
  }
}

// One request on an accepted connection; the caller closes the socket.
void handle_playback_connection(int socket, Clock::time_point accepted) {
  const auto head = read_request_head(socket, accepted);
  if (!head) return;
  const Request request = parse_request(*head);
  if (request.target == "/health") return write_empty_response(socket, 204);
  const auto token = token_of(request.target);
  if (!token) return write_empty_response(socket, 404);
  const auto path = registered_file(*token);
  if (!path) return write_empty_response(socket, 404);
  serve_file(socket, request, *path);
}

// sendfile() cannot be told MSG_NOSIGNAL: a client that leaves mid-body would raise SIGPIPE and end
// the program. Blocked here, the signal stays with the thread that caused it and dies with it; the
// connection threads inherit the mask from the listener.
void block_broken_pipe_signal() {
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}

// Ends the connection so that the answer survives: bytes of the request still unread (a body we
// ignore) would otherwise make close() reset the connection and discard what the client has not read.
void close_gently(FileHandle& socket) {
  ::shutdown(socket.get(), SHUT_WR);
  std::array<char, kHeadReadSize> scratch{};
  for (int reads = 0; reads < 128; ++reads) {
    if (::recv(socket.get(), scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) break;
  }
  socket.reset();
}

void serve_connection(int descriptor, Clock::time_point accepted) {
  block_broken_pipe_signal();
  FileHandle socket(descriptor);
  try {
    handle_playback_connection(socket.get(), accepted);
  } catch (const std::exception&) {
    // Out of memory for one answer: that connection ends unanswered; an exception leaving the
    // thread would end the program.
  }
  close_gently(socket);
  give_slot(server().slots);
}

[[noreturn]] void playback_accept_loop(int listener) {
  block_broken_pipe_signal();
  Slots& slots = server().slots;
  for (;;) {
    // At the cap the listener stops accepting: the kernel's backlog holds newcomers meanwhile.
    take_slot(slots);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      give_slot(slots);
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    try {
      std::thread(serve_connection, accepted, Clock::now()).detach();
    } catch (const std::system_error&) {
      ::close(accepted);
      give_slot(slots);
    }
  }
}

// Binds 127.0.0.1:`port` (0: a free port) and listens; the socket and the port it got.
tl::expected<std::pair<FileHandle, std::uint16_t>, std::string> bind_listener(std::uint16_t port) {
  FileHandle listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.is_open()) return tl::make_unexpected(platform::last_os_error_text());
  // Lets a restarted program take its port back from connections in TIME_WAIT; it does not let two
  // listeners share the port (that would take SO_REUSEPORT, which a foreign program could exploit).
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), kListenBacklog) != 0) {
    return tl::make_unexpected(platform::last_os_error_text());
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return tl::make_unexpected(platform::last_os_error_text());
  }
  return std::pair{std::move(listener), ntohs(address.sin_port)};
}

tl::expected<void, std::string> start_server(Server& state, std::uint16_t port) {
  auto bound = bind_listener(port);
  if (!bound) return tl::make_unexpected(bound.error());
  try {
    std::thread listener(playback_accept_loop, bound->first.get());
    ::pthread_setname_np(listener.native_handle(), "playback");
    listener.detach();
  } catch (const std::system_error& failure) {
    return tl::make_unexpected(platform::os_error_text(failure.code()));
  }
  bound->first.release();  // the listener thread owns it until the process ends
  state.port = bound->second;
  return {};
}

std::string new_token() {
  std::string token = platform::new_uuid_v4();
  std::erase(token, '-');
  return token;
}

}  // namespace

tl::expected<std::string, std::string> register_playback(const std::filesystem::path& file, std::uint16_t port,
                                                         platform::SharedFolderHold hold) {
  Server& state = server();
  {
    std::lock_guard lock(state.start_mutex);
    if (!state.started) {
      if (auto started = start_server(state, port); !started) {
        return tl::make_unexpected(std::string(kPlayerCouldNotStart) + started.error());
      }
      state.started = true;
    }
  }
  const std::string token = new_token();
  {
    std::lock_guard lock(state.registry.mutex);
    state.registry.files.emplace(token, Registered{file, std::move(hold)});
  }
  return fmt::format("http://127.0.0.1:{}/p/{}", state.port.load(), token);
}

std::optional<std::uint64_t> parse_range_end(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  const std::string_view trimmed = catalogue::trim_white_space(value);
  if (!trimmed.starts_with(unit) || size == 0) return std::nullopt;
  const std::string_view rest = trimmed.substr(unit.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_range_end(rest.substr(0, dash));
  if (!start || *start >= size) return std::nullopt;
  const std::string_view end_text = rest.substr(dash + 1);
  std::uint64_t end = size - 1;
  if (!end_text.empty()) {
    const auto asked = parse_range_end(end_text);
    if (!asked) return std::nullopt;
    end = std::min(*asked, size - 1);
  }
  if (end < *start) return std::nullopt;
  return ByteRange{*start, end};
}

std::string content_range_value(const ByteRange& range, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", range.start, range.end, size);
}

std::string_view playback_mime_type(const std::filesystem::path& file) {
  const std::string extension = file.extension().string();
  if (extension.size() < 2 || !catalogue::is_valid_utf8(extension)) return "application/octet-stream";
  const std::string lower = catalogue::ascii_lower(std::string_view(extension).substr(1));
  struct Entry {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Entry kTypes[] = {
      {"mp4", "video/mp4"},         {"m4v", "video/mp4"},          {"mov", "video/quicktime"},
      {"qt", "video/quicktime"},    {"webm", "video/webm"},        {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},         {"aac", "audio/mp4"},          {"wav", "audio/wav"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"png", "image/png"},
      {"gif", "image/gif"},         {"webp", "image/webp"},        {"pdf", "application/pdf"},
      {"htm", "text/html; charset=utf-8"},  {"html", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"}, {"text", "text/plain; charset=utf-8"},
      {"csv", "text/plain; charset=utf-8"}, {"md", "text/plain; charset=utf-8"},
  };
  for (const Entry& entry : kTypes) {
    if (entry.extension == lower) return entry.mime;
  }
  return "application/octet-stream";
}

std::optional<std::uint16_t> playback_port_in_use() {
  Server& state = server();
  std::lock_guard lock(state.start_mutex);
  if (!state.started) return std::nullopt;
  return state.port.load();
}

}  // namespace kv::media
