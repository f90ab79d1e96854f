// The libcurl client against a local TLS server: what goes out, what is refused before any
// connection, what a hostile or slow server can and cannot make it do.
#include "platform/https_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_https_server.h"

namespace {

using namespace std::chrono_literals;
using kv::platform::HttpsFailure;
using kv::platform::HttpsRequest;
using kvtest::FakeAnswer;
using kvtest::FakeHttpsServer;

constexpr const char* kHost = "project.backend.test";

// Builds a client that trusts the given server's CA file and maps kHost to that server, so
// requests can name an ordinary https host and still land on the local listener. Extra mappings go
// after that first one; a test passes them when a second host has to be reachable too.
kv::platform::HttpsClient client_for(const FakeHttpsServer& server, std::vector<std::string> extra_mappings = {}) {
  kv::platform::HttpsClientOptions options;
  options.ca_file = server.ca_file().string();
  options.connect_to = {server.connect_to(kHost)};
  for (auto& mapping : extra_mappings) options.connect_to.push_back(std::move(mapping));
  return kv::platform::curl_https_client(options);
}

// Gives a request that should pass as it stands, so a test changes just the field it is about. No
// body limit is set here.
HttpsRequest post(std::string body) {
  HttpsRequest request;
  request.method = "POST";
  request.url = std::string("https://") + kHost + "/functions/v1/echo";
  request.headers = {{"Authorization", "Bearer token-1"}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.head_limit = 10s;
  return request;
}

TEST(HttpsClient, SendsMethodPathHeadersAndBodyAndHandsBackStatusAndBody) {
  FakeHttpsServer server;
  server.answer(kvtest::json_answer(201, R"({"ok":true})"));
  const std::string body(3000, 'b');  // large enough that a client might wait for "100 Continue"

  auto answer = client_for(server).send(post(body));

  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_FALSE(answer->body_over_cap);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/functions/v1/echo");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // libcurl can add an Expect header to a larger POST by itself and then hold the body back for
  // the server's go-ahead; the request must arrive without it.
  EXPECT_EQ(requests[0].header("expect"), std::nullopt);
  EXPECT_EQ(requests[0].body, body);
}

TEST(HttpsClient, RefusesUnsafeRequestsBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::string url;
    std::string header_value;
  };
  const std::string https = std::string("https://") + kHost + "/x";
  // Each case spoils either the address or the header value and leaves the other valid, so a
  // refusal can be put down to that one defect. The nul case passes its length, 10, because the
  // plain string constructor would stop at the nul and yield a harmless "Bearer a".
  const std::vector<Case> cases = {
      {"carriage return", https, "Bearer a\rX-Evil: 1"},
      {"line feed", https, "Bearer a\nX-Evil: 1"},
      {"nul", https, std::string("Bearer a\0b", 10)},
      {"delete", https, "Bearer a\x7f"},
      {"tab", https, "Bearer\ta"},
      {"non-ASCII", https, "Bearer caf\xc3\xa9"},
      {"plain http", std::string("http://") + kHost + "/x", "Bearer a"},
      {"line feed in the address", https + "\nHost: other", "Bearer a"},
  };
  FakeHttpsServer server;
  auto client = client_for(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsRequest request = post("{}");
    request.url = c.url;
    request.headers = {{"Authorization", c.header_value}};
    auto answer = client.send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpsFailure::refused);
    // The header value carries a credential, so the error text must not quote it.
    EXPECT_EQ(answer.error().detail.find("Bearer"), std::string::npos);
  }
  // Checked once after the loop: a single connection from whichever case would make the count
  // nonzero.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpsClient, HandsBackARedirectWithoutFollowingIt) {
  FakeHttpsServer server;
  kvtest::FakeServerOptions elsewhere_options;
  elsewhere_options.host_names = {"elsewhere.backend.test"};
  FakeHttpsServer elsewhere(elsewhere_options);
  FakeAnswer redirect;
  // A 307 asks for the same method and body again at the new address, so following it would resend
  // the whole POST.
  redirect.status = 307;
  redirect.headers = {{"Location", "https://elsewhere.backend.test/steal"}};
  server.answer(redirect);

  // The second host is mapped as well, so a client that followed the redirect would reach it and
  // be counted, rather than fail on an unknown name and pass by accident.
  auto answer = client_for(server, {elsewhere.connect_to("elsewhere.backend.test")}).send(post("{}"));

  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 307);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(HttpsClient, StopsReadingAnAnswerLongerThanItsCap) {
  FakeHttpsServer server;
  FakeAnswer huge = kvtest::json_answer(200, "[");
  // 50 MiB of filler against a cap of 1 MiB (1,048,576 bytes). Passing the cap is not an error:
  // the status still comes back, with body_over_cap set and no more than the cap kept.
  huge.filler_bytes = 50ull << 20;
  server.answer(huge);
  HttpsRequest request = post("{}");
  request.body_cap = 1u << 20;

  auto answer = client_for(server).send(request);

  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body_over_cap);
  EXPECT_LE(answer->body.size(), request.body_cap);
}

TEST(HttpsClient, FailsOnACertificateItMustNotTrust) {
  struct Case {
    const char* name;
    kvtest::FakeServerOptions options;
  };
  std::vector<Case> cases(2);
  cases[0] = {"signed by another CA", {}};
  cases[0].options.untrusted_certificate = true;
  cases[1] = {"issued for another name", {}};
  cases[1].options.host_names = {"other.backend.test"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpsServer server(c.options);
    // An answer stands ready, so a client that accepted the certificate would succeed and fail the
    // test.
    server.answer_otherwise(kvtest::json_answer(200, "{}"));
    auto answer = client_for(server).send(post("{}"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpsFailure::failed);
    // The connection itself has to open for the certificate to be seen, so requests are checked
    // instead of connections: the authorization header and body must not have been sent.
    EXPECT_TRUE(server.requests().empty());
  }
}

// Limits of a second or two: the cases show which limit ends which wait, not how fast anything is.
TEST(HttpsClient, TimeLimitsEndSilentAndTricklingServers) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::chrono::milliseconds head_limit;
    // When empty, head_limit covers the whole request; when set, head_limit ends with the head and
    // the body gets this limit of its own.
    std::optional<std::chrono::milliseconds> body_limit;
    bool succeeds;
  };
  FakeAnswer silent;
  silent.no_answer = true;
  // Ten bytes at 300 ms apart take about 3 s, which outlasts a limit of 1000 ms whether that is
  // the whole-request limit or the body limit.
  FakeAnswer trickle = kvtest::json_answer(200, "0123456789");
  trickle.byte_interval = 300ms;
  // Three bytes take up to about 900 ms: more than the 700 ms head limit of its case, well within
  // the 5000 ms body limit.
  FakeAnswer short_trickle = kvtest::json_answer(200, "012");
  short_trickle.byte_interval = 300ms;
  // The head comes after 1500 ms, past its 1000 ms limit; the generous body limit of 10000 ms must
  // not extend that wait.
  FakeAnswer late_head = kvtest::json_answer(200, "{}");
  late_head.delay = 1500ms;
  const std::vector<Case> cases = {
      {"no answer at all", silent, 1000ms, std::nullopt, false},
      {"a trickle outlasting the whole-request limit", trickle, 1000ms, std::nullopt, false},
      {"a trickle within the body limit after a quick head", short_trickle, 700ms, 5000ms, true},
      {"a trickle outlasting the body limit", trickle, 5000ms, 1000ms, false},
      {"a head later than its limit", late_head, 1000ms, 10000ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpsServer server;
    server.answer(c.answer);
    HttpsRequest request = post("{}");
    request.head_limit = c.head_limit;
    request.body_limit = c.body_limit;
    auto answer = client_for(server).send(request);
    EXPECT_EQ(answer.has_value(), c.succeeds) << (answer ? answer->body : answer.error().detail);
    if (!answer) {
      EXPECT_EQ(answer.error().kind, HttpsFailure::failed);
    }
  }
}

}  // namespace
