/*
 * Sends one HTTPS request per call and blocks until it ends: the request's parts are checked, the
 * libcurl lists built, and a fresh easy handle configured and run. During the run libcurl calls
 * back into one Transfer on the stack, which gathers the body, notes when the head ended and
 * records why a transfer was stopped. A finished exchange is a response whatever its status code;
 * otherwise the error says whether the request was refused, not started or failed.
 * RecordingHttpsClient answers from a script instead.
 */
#include "platform/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace kv::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// The static is initialised once, even when threads arrive together, and a failed start is
// remembered rather than tried again.
bool curl_started() {
  static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return started;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_safe_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// What one transfer has seen so far; the callbacks below fill it.
struct Transfer {
  explicit Transfer(const HttpsRequest& request) : request(request) {}
  const HttpsRequest& request;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> head_done;
  HttpsResponse response;
  bool timed_out = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string& body = transfer.response.body;
  // The body never exceeds the cap, so the subtraction cannot wrap, and it avoids a sum that
  // could. With a cap of 1000 and 900 held, 100 bytes fit, while a piece of 101 is dropped whole,
  // leaving 900.
  if (bytes > transfer.request.body_cap - body.size()) {
    // Stop reading: an endless answer must not grow our memory.
    transfer.response.body_over_cap = true;
    return 0;
  }
  body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // libcurl hands over one header line per call, and an empty line ends the head. An interim 1xx
  // head ends the same way, so the last empty line sets the time.
  if (line == "\r\n" || line == "\n") transfer.head_done = Clock::now();
  return size * count;
}

// libcurl's own time-out covers the whole request; this one splits it into head and body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  // body_limit is read unchecked because set_options installs this callback only when it has a
  // value. With limits of 10 s and 60 s and a head done at 4 s, the transfer is late after 64 s,
  // not 70.
  const bool late = transfer.head_done
                        ? now - *transfer.head_done > *transfer.request.body_limit
                        : now - transfer.started > transfer.request.head_limit;
  if (late) transfer.timed_out = true;
  return late ? 1 : 0;
}

HttpsError refused(std::string detail) { return HttpsError{HttpsFailure::refused, std::move(detail)}; }

tl::expected<CurlList, HttpsError> header_list(const std::vector<HttpsHeader>& headers) {
  CurlList list;
  auto append = [&](const std::string& line) {
    // The append copies the line and returns the head, or null with the old list untouched. Once
    // the list is not empty the head is the same pointer, so the old one is released first: a
    // plain reset would free the list just stored.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (!is_safe_header_name(name)) return tl::make_unexpected(refused("header name not allowed"));
    // The value is a secret more often than not: the detail names the header only.
    if (!is_safe_header_value(value)) return tl::make_unexpected(refused("header value not allowed: " + name));
    // libcurl sends "Name:" with an empty value only when it is written "Name;".
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return tl::make_unexpected(HttpsError{HttpsFailure::not_started, "out of memory"});
    }
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!append("Expect:")) return tl::make_unexpected(HttpsError{HttpsFailure::not_started, "out of memory"});
  return list;
}

tl::expected<CurlList, HttpsError> connect_to_list(const std::vector<std::string>& mappings) {
  CurlList list;
  for (const std::string& mapping : mappings) {
    curl_slist* grown = curl_slist_append(list.get(), mapping.c_str());
    if (grown == nullptr) return tl::make_unexpected(HttpsError{HttpsFailure::not_started, "out of memory"});
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

bool set_options(CURL* curl, const HttpsRequest& request, const HttpsClientOptions& options, Transfer& transfer,
                 curl_slist* headers, curl_slist* connect_to, char* error_buffer) {
  // Limits of 10 s and 60 s give 70000 ms. Without a body limit on_progress is not installed, and
  // the head limit covers the whole request.
  const auto whole = request.head_limit + request.body_limit.value_or(std::chrono::milliseconds{0});
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count())));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.head_limit.count())));
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer));
  if (request.body_limit) {
    set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer));
  }
  // libcurl keeps a pointer to the body, so the request must live until the transfer ends; the
  // explicit size lets it hold zero bytes. Setting it also makes the request a POST, even with an
  // empty body.
  if (request.method == "POST" || !request.body.empty()) {
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
  }
  // Replaces only the method word: a PUT with a body is otherwise sent the way a POST is.
  if (request.method != "GET" && request.method != "POST") {
    set(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (!options.ca_file.empty()) set(curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str()));
  if (connect_to != nullptr) {
    set(curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to));
    // A mapped name is a test's local server; no proxy of the environment stands in between.
    set(curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"));
  }
  return ok;
}

HttpsResult send_with_curl(const HttpsClientOptions& options, const HttpsRequest& request) {
  // The prefix is compared by exact case, so an upper-case scheme is refused too. The character
  // test keeps control characters out of the address.
  if (!request.url.starts_with("https://") || !is_safe_header_value(request.url)) {
    return tl::make_unexpected(refused("only https addresses are allowed"));
  }
  if (!is_safe_header_name(request.method)) return tl::make_unexpected(refused("method not allowed"));
  auto headers = header_list(request.headers);
  if (!headers) return tl::make_unexpected(headers.error());
  auto connect_to = connect_to_list(options.connect_to);
  if (!connect_to) return tl::make_unexpected(connect_to.error());
  if (!curl_started()) return tl::make_unexpected(HttpsError{HttpsFailure::not_started, "libcurl did not start"});
  CurlEasy curl(curl_easy_init());
  if (!curl) return tl::make_unexpected(HttpsError{HttpsFailure::not_started, "no libcurl handle"});

  Transfer transfer(request);
  // Zeroed so that, when libcurl writes no text of its own, the detail falls back to
  // curl_easy_strerror below.
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (!set_options(curl.get(), request, options, transfer, headers->get(), connect_to->get(), error_buffer)) {
    return tl::make_unexpected(HttpsError{HttpsFailure::not_started, "libcurl refused an option"});
  }
  const CURLcode code = curl_easy_perform(curl.get());
  // A body over the cap is no failure: the response goes back with its status, the part that
  // fitted and body_over_cap set.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.response.body_over_cap)) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    // A stop by on_progress reaches libcurl as a plain abort, whose text would not mention time.
    if (transfer.timed_out) detail = "time-out";
    return tl::make_unexpected(HttpsError{HttpsFailure::failed, std::move(detail)});
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace

// Printable ASCII only, space included, so tabs, UTF-8 letters and the line breaks that would
// start another header fail. An empty value passes.
bool is_safe_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

HttpsClient curl_https_client(HttpsClientOptions options) {
  return HttpsClient{[options = std::move(options)](const HttpsRequest& request) {
    return send_with_curl(options, request);
  }};
}

HttpsClient RecordingHttpsClient::client() {
  // The function holds a pointer to this recorder, which must therefore outlive it and stay in
  // place.
  return HttpsClient{[this](const HttpsRequest& request) -> HttpsResult {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    // With two scripted answers, the third call and later ones get a copy of otherwise, which is
    // not used up.
    if (script.empty()) return otherwise;
    HttpsResult answer = std::move(script.front());
    script.pop_front();
    return answer;
  }};
}

}  // namespace kv::platform
