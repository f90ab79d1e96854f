/*
 * Builds a throwaway certificate chain with OpenSSL, listens on a loopback port and answers one
 * HTTP request per TLS connection from a script. The constructor finishes all setup before it
 * starts accept_loop, which hands each accepted socket to a new serve thread. Those threads share
 * the script, the recorded requests, the open sockets and the stop flag under mutex_. The
 * destructor sets the flag, shuts the sockets down, wakes both the condition variable and the
 * poll, and then joins the acceptor before the workers.
 */
#include "support/fake_https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kvtest {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake HTTPS server: ") + what);
}

PKey new_key() {
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  require(key != nullptr, "key generation");
  return key;
}

// OpenSSL works out "hash" and "keyid:always" from the certificates in the context, so the
// subject's public key must be set before this call and the issuer must already carry its own key
// identifier. X509_add_ext stores a copy, which is why the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "certificate extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `subject_name` holding `key`, signed by `issuer_key` (and issued by `issuer`, or
// by itself when none).
Cert make_certificate(const std::string& subject_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::string>& dns_names) {
  static long serial = 1;
  Cert cert(X509_new(), X509_free);
  require(cert != nullptr, "certificate");
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // Serials start from a base made of the process id: in process 4321 the first certificate gets 2
  // + 4321000 = 4321002, the next 4321003.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial + static_cast<long>(::getpid()) * 1000);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string names;
    for (const std::string& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names);
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), std::fclose);
  require(file != nullptr && PEM_write_X509(file.get(), cert) == 1, "CA file");
}

// SSL_write takes an int length and may write less than asked, so each round offers at most 65536
// bytes and drops what was sent. False means the connection is no longer usable, for example
// because the destructor shut it down.
bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int written = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads one request (head and a Content-Length body) from `ssl`; none when the peer goes away first.
std::optional<RecordedRequest> read_request(SSL* ssl) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  // The head may arrive in several reads, so the whole buffer is searched each time and a blank
  // line split between two reads is still found. A head still unfinished after more than 1 MiB
  // ends the request.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0 || data.size() > (1 << 20)) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  RecordedRequest request;
  std::size_t line_end = data.find("\r\n");
  const std::string first = data.substr(0, line_end);
  const std::size_t space = first.find(' ');
  request.method = first.substr(0, space);
  // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" these are at 3
  // and 10, which gives 10 - 3 - 1 = 6 characters, "/a?b=1".
  request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
  std::size_t content_length = 0;
  // head_end is where the last header line stops, so its line break is still found and the step
  // past it ends the loop. A head without headers skips the loop.
  for (std::size_t at = line_end + 2; at < head_end;) {
    const std::size_t end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    const std::size_t colon = line.find(':');
    std::string name = lower(line.substr(0, colon));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") content_length = std::stoul(value);
    request.headers.emplace_back(std::move(name), std::move(value));
    at = end + 2;
  }
  // Body bytes may have come in with the head; they start after the four bytes of the blank line.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < content_length) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

}  // namespace

struct FakeHttpsServer::Tls {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, SSL_CTX_free};
};

FakeAnswer json_answer(int status, std::string body) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == lower(name)) return value;
  }
  return std::nullopt;
}

FakeHttpsServer::FakeHttpsServer(FakeServerOptions options) : tls_(std::make_unique<Tls>()) {
  // A client that stops reading must not kill the test process through a write to its socket.
  ::signal(SIGPIPE, SIG_IGN);
  otherwise_.status = 404;

  PKey ca_key = new_key();
  Cert ca = make_certificate("KestrelVault Test CA", ca_key.get(), nullptr, ca_key.get(), {});
  ca_file_ = folder_ / "ca.pem";
  write_pem(ca_file_, ca.get());
  // The second CA is made in either case, but its certificate is never written to ca_file_, so a
  // client that relies on that file rejects what this CA signs.
  PKey other_key = new_key();
  Cert other_ca = make_certificate("Untrusted Test CA", other_key.get(), nullptr, other_key.get(), {});
  PKey server_key = new_key();
  const bool trusted = !options.untrusted_certificate;
  Cert server = make_certificate(options.host_names.front(), server_key.get(), trusted ? ca.get() : other_ca.get(),
                                 trusted ? ca_key.get() : other_key.get(), options.host_names);

  tls_->context.reset(SSL_CTX_new(TLS_server_method()));
  require(tls_->context != nullptr, "TLS context");
  SSL_CTX_set_min_proto_version(tls_->context.get(), TLS1_2_VERSION);
  require(SSL_CTX_use_certificate(tls_->context.get(), server.get()) == 1, "server certificate");
  require(SSL_CTX_use_PrivateKey(tls_->context.get(), server_key.get()) == 1, "server key");

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listener_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port, which getsockname reads back
  // below.
  require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  require(::listen(listener_, 64) == 0, "listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  require(::pipe2(stop_pipe_, O_CLOEXEC) == 0, "pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpsServer::~FakeHttpsServer() {
  {
    // accept_loop tests stopping_ under this same mutex before it registers a socket. A new
    // connection is therefore either in open_fds_ and shut down here, or closed by accept_loop
    // itself.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down wakes a worker blocked in a read or write but leaves the descriptor open,
    // because serve is the one that closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  (void)!::write(stop_pipe_[1], "x", 1);
  // Only the acceptor adds to workers_, so once it has ended the vector can be walked without the
  // lock. Holding mutex_ here would block workers that need it to finish.
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string FakeHttpsServer::connect_to(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

void FakeHttpsServer::answer(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

void FakeHttpsServer::answer_otherwise(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  otherwise_ = std::move(answer);
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeHttpsServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

FakeAnswer FakeHttpsServer::next_answer() {
  std::lock_guard lock(mutex_);
  // The default is copied and stays for later requests, while a scripted answer is moved out and
  // used once.
  if (script_.empty()) return otherwise_;
  FakeAnswer answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

// Returns true when the whole pause has passed and false when the server is stopping, since
// wait_for reports the value of stopping_. A pause of zero only checks the flag.
bool FakeHttpsServer::wait_or_stop(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !stopping_cv_.wait_for(lock, pause, [this] { return stopping_; });
}

void FakeHttpsServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Counted before the TLS handshake, so a client that refuses the certificate still shows up in
    // connections() although it leaves no request.
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpsServer::serve(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->context.get()), SSL_free);
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    if (auto request = read_request(ssl.get())) {
      {
        // Recorded before any byte of the answer goes out, so a test that has received its answer
        // will find the request in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      const FakeAnswer answer = next_answer();
      if (answer.no_answer) {
        std::unique_lock lock(mutex_);
        stopping_cv_.wait(lock, [this] { return stopping_; });
      } else if (wait_or_stop(answer.delay)) {
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Fake\r\n";
        for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(answer.body.size() + answer.filler_bytes) + "\r\n";
        head += "Connection: close\r\n\r\n";
        bool open = write_all(ssl.get(), head);
        if (answer.byte_interval.count() > 0) {
          for (char c : answer.body) {
            if (!open || !wait_or_stop(answer.byte_interval)) break;
            open = write_all(ssl.get(), std::string_view(&c, 1));
          }
        } else {
          open = open && write_all(ssl.get(), answer.body);
        }
        // One block serves for the whole filler: 150000 bytes go out as 65536, 65536 and 18928.
        const std::string filler(1 << 16, 'x');
        for (std::uint64_t left = answer.filler_bytes; open && left > 0;) {
          const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
          open = write_all(ssl.get(), std::string_view(filler).substr(0, piece));
          left -= piece;
        }
        if (open) SSL_shutdown(ssl.get());
      }
    }
  }
  ERR_clear_error();
  std::lock_guard lock(mutex_);
  // Forgetting the descriptor and closing it under one lock keeps the destructor from shutting
  // down a number that the system has already given to something else.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace kvtest
