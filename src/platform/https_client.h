// One blocking HTTPS request and its answer: the service through which the program talks to the
// hosted backend and reads the update feed.
//
// A plain record of one function, so the shell installs the libcurl client and tests a recording
// double or the libcurl client pointed at a local fake server. The libcurl client speaks HTTPS only,
// always checks the server's certificate and host name, never follows a redirect (a 3xx is handed
// back as it came), never prints libcurl's verbose output, and reads at most `body_cap` bytes of an
// answer. Header values with a control character or a byte outside ASCII are refused before any
// connection is made, so a value handed in by a page can never add a header of its own. Header values
// (tokens, keys) never reach an error detail.
//
// Every function is safe to call from any thread; each request makes its own libcurl handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace kv::platform {

using HttpsHeader = std::pair<std::string, std::string>;  // name, value

struct HttpsRequest {
  std::string method = "GET";
  std::string url;  // "https://" only
  std::vector<HttpsHeader> headers;
  std::string body;  // sent as given; empty sends none
  // Until the answer's head has arrived; with no `body_limit`, for the whole request.
  std::chrono::milliseconds head_limit{15000};
  // From the end of the head until the end of the body; none: `head_limit` covers the whole request.
  std::optional<std::chrono::milliseconds> body_limit;
  // The most bytes of body kept; the reading stops once an answer is longer.
  std::size_t body_cap = 1u << 20;
};

struct HttpsResponse {
  long status = 0;
  std::string body;           // at most body_cap bytes
  bool body_over_cap = false;  // the answer was longer than body_cap; `body` is incomplete
};

enum class HttpsFailure {
  not_started,  // the client could not be made
  refused,      // a URL or header the client will not send; nothing left the machine
  failed,       // no connection, a TLS or certificate failure, a time-out, a broken answer
};

struct HttpsError {
  HttpsFailure kind = HttpsFailure::failed;
  std::string detail;  // libcurl's description, for diagnosis; never shown to the user
};

using HttpsResult = tl::expected<HttpsResponse, HttpsError>;

struct HttpsClient {
  std::function<HttpsResult(const HttpsRequest& request)> send;
};

// What the libcurl client is told beyond its defaults. Only the test runner sets these.
struct HttpsClientOptions {
  std::string ca_file;                  // trust this CA file instead of the system's
  std::vector<std::string> connect_to;  // libcurl's "HOST:PORT:CONNECT-HOST:CONNECT-PORT" mappings
};

// True when `value` may be sent as a header value: printable ASCII (space to '~') only.
bool is_safe_header_value(std::string_view value);

// The libcurl client (over OpenSSL).
HttpsClient curl_https_client(HttpsClientOptions options = {});

// A test double: records every request and answers from a script, in order; once the script is
// used up, `otherwise` answers.
struct RecordingHttpsClient {
  std::mutex mutex;
  std::vector<HttpsRequest> requests;
  std::deque<HttpsResult> script;
  HttpsResult otherwise = tl::make_unexpected(HttpsError{HttpsFailure::failed, "no scripted answer"});

  // A client that records into this double (which must outlive it).
  HttpsClient client();
};

}  // namespace kv::platform
