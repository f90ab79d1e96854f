// Fetches a whole file from the local player the way a page's media element would begin to, over a
// plain socket on 127.0.0.1, for tests that check which file a player address serves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace kvtest {

struct PlayerAnswer {
  std::string status_line;  // "HTTP/1.1 200 OK"; empty when nothing came
  std::string body;
};

// GET of a player address "http://127.0.0.1:<port><path>", with `extra_headers` (each line ending in
// CR LF, such as a Range header); the server closes after one answer.
inline PlayerAnswer player_get(const std::string& url, const std::string& extra_headers = "") {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return {};
  const std::size_t slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return {};
  const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(prefix.size(), slash - prefix.size())));
  kv::platform::FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request =
      "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" + extra_headers + "\r\n";
  if (!kv::platform::write_all(socket.get(), kv::platform::as_bytes(request))) return {};
  std::string received;
  char buffer[65536];
  for (ssize_t got; (got = ::read(socket.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
  const std::size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};
  return {received.substr(0, received.find("\r\n")), received.substr(head_end + 4)};
}

}  // namespace kvtest
