// A local HTTPS server for tests of the HTTPS client and of whatever talks to the hosted backend or
// the update feed: TLS on 127.0.0.1 with a certificate for names under a reserved test domain, signed
// by a CA that the server makes itself. The client is told to trust that CA and to reach the names at
// the server's port (libcurl's connect-to), so nothing leaves the machine.
//
// Each request gets the next scripted answer (status, headers, body, delays, or no answer at all),
// then the default one; every request that arrives whole is recorded, and every accepted connection
// is counted, so a test can prove that nothing was even attempted. One thread per connection; the
// destructor ends every connection and joins every thread. All members are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kvtest {

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes of 'x' sent after `body`, streamed, for answers too large to hold (the length announced
  // counts them).
  std::uint64_t filler_bytes = 0;
  // Waited before the head is sent.
  std::chrono::milliseconds delay{0};
  // When set, the body goes out one byte at a time with this pause before each byte.
  std::chrono::milliseconds byte_interval{0};
  // Reads the request, then keeps the connection open without a word until the server stops.
  bool no_answer = false;
};

// An answer with `status` and a JSON (or any) body.
FakeAnswer json_answer(int status, std::string body);

struct RecordedRequest {
  std::string method;
  std::string target;                                       // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The value of the first header named `name` (any case); none when absent.
  std::optional<std::string> header(const std::string& name) const;
};

struct FakeServerOptions {
  // The names the certificate covers (the first is its subject).
  std::vector<std::string> host_names = {"project.backend.test"};
  // Sign the server's certificate with a second CA that ca_file() does not hold.
  bool untrusted_certificate = false;
};

class FakeHttpsServer {
 public:
  explicit FakeHttpsServer(FakeServerOptions options = {});
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The PEM file of the CA a client should trust.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // libcurl's connect-to mapping that sends `host`:443 to this server.
  std::string connect_to(const std::string& host) const;

  // Queues `answer` for the next request that has none yet.
  void answer(FakeAnswer answer);
  // The answer once the queue is empty (404 with an empty body unless set).
  void answer_otherwise(FakeAnswer answer);

  std::vector<RecordedRequest> requests() const;
  int connections() const;

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);
  FakeAnswer next_answer();
  bool wait_or_stop(std::chrono::milliseconds pause);

  TempDir folder_;
  std::filesystem::path ca_file_;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::deque<FakeAnswer> script_;
  FakeAnswer otherwise_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  int connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kvtest
