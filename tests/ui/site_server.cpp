// kv_site_server: serves the program's embedded site on 127.0.0.1 the way the window's scheme does
// (same lookup order, same Content-Security-Policy header), so the page tests run the real pages in
// Chromium. Prints the port, then serves until stdin closes or it is killed. Test tool only.
//
// Built a second time with KV_TEST_BACKEND_HOST and KV_TEST_API_KEY defined, it serves the page tests'
// own build of the site, whose settings name the fake backend, under a context built from the same
// settings: the policy's connect-src then admits the fake and its script hashes match that build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app/config.h"
#include "app/embedded_site.h"

#ifdef KV_TEST_BACKEND_HOST
namespace kv::app {
const EmbeddedSite& test_embedded_site();
}
#endif

namespace {

kv::app::Context served_context() {
#ifdef KV_TEST_BACKEND_HOST
  kv::platform::Settings settings = kv::platform::built_settings();
  settings.backend_host = KV_TEST_BACKEND_HOST;
  settings.public_api_key = KV_TEST_API_KEY;
  return kv::app::build_context(settings, kv::app::test_embedded_site());
#else
  return kv::app::build_context();
#endif
}

std::string read_request_head(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

void send_all(int client, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void serve(int client, const kv::app::Context& context) {
  const std::string head = read_request_head(client);
  const std::size_t first_space = head.find(' ');
  const std::size_t second_space = head.find(' ', first_space + 1);
  std::string target = first_space == std::string::npos ? "/" : head.substr(first_space + 1, second_space - first_space - 1);
  if (const std::size_t query = target.find_first_of("?#"); query != std::string::npos) target.resize(query);
  const auto answer = kv::app::answer_site_request(*context.site, target);
  std::string response;
  if (!answer) {
    response = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    response = "HTTP/1.1 200 OK\r\nContent-Type: " + answer->mime_type + "\r\nContent-Length: " +
               std::to_string(answer->bytes.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n";
    if (answer->mime_type == "text/html") {
      response += "Content-Security-Policy: " + kv::app::policy_for_page(context, answer->path) + "\r\n";
    }
    response += "\r\n" + (head.starts_with("HEAD ") ? std::string() : answer->bytes);
  }
  send_all(client, response);
  close(client);
}

}  // namespace

int main() {
  const kv::app::Context context = served_context();
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    std::perror("kv_site_server");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  // Ends when the test closes our stdin.
  std::thread([] {
    char ignored;
    while (read(0, &ignored, 1) > 0) {
    }
    _exit(0);
  }).detach();
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread(serve, client, std::cref(context)).detach();
  }
}
