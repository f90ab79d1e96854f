// The update check against a local fake feed over TLS: what the feed answers comes back as text,
// every failure is the one sentence, the time limit holds for the head and again for the body, and
// without a feed address nothing is even attempted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_https_server.h"
#include "vault/update_check.h"

namespace {

using namespace std::chrono_literals;
using kvtest::FakeAnswer;
using kvtest::FakeHttpsServer;
namespace vault = kv::vault;

// Names under .test are reserved and do not resolve publicly, so requests reach a server only
// through the connect_to option below.
constexpr const char* kMakerHost = "www.maker.test";
constexpr const char* kFailed = "The network request failed.";

kvtest::FakeServerOptions maker_host() {
  kvtest::FakeServerOptions options;
  options.host_names = {kMakerHost};
  return options;
}

class UpdateCheck : public ::testing::Test {
 protected:
  // Accepts the fake server's own certificate authority and sends connections for kMakerHost to
  // it. The address keeps the host name that the real code would use.
  kv::platform::HttpsClient client() {
    kv::platform::HttpsClientOptions options;
    options.ca_file = server_.ca_file().string();
    options.connect_to = {server_.connect_to(kMakerHost)};
    return kv::platform::curl_https_client(options);
  }

  // The default is the limit used in production. Only the timing test passes shorter ones.
  tl::expected<std::string, std::string> check(std::chrono::milliseconds limit = vault::kUpdateTimeout) {
    return vault::desktop_latest_task(client(), vault::update_feed_url_for(kMakerHost), limit);
  }

  FakeHttpsServer server_{maker_host()};
};

// White space around the host is dropped. A blank host gives an empty address, which
// desktop_latest_task answers with a failure and no connection.
TEST(UpdateFeedUrl, IsTheFeedPathOnTheMakersHost) {
  EXPECT_EQ(vault::update_feed_url_for("www.maker.test"), "https://www.maker.test/desktop/latest.json");
  EXPECT_EQ(vault::update_feed_url_for(" www.maker.test\n"), "https://www.maker.test/desktop/latest.json");
  EXPECT_EQ(vault::update_feed_url_for(""), "");
  EXPECT_EQ(vault::update_feed_url_for(" \t"), "");
}

TEST_F(UpdateCheck, TheBodyOfA2xxAnswerComesBackAsText) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string text;
  };
  // A body of exactly the cap is still accepted. The failure test covers one byte more.
  const std::string at_cap(vault::kUpdateBodyCap, 'v');
  // In the UTF-8 row each bad byte becomes U+FFFD, written EF BF BD: the bytes 76 FF 31 C3 come
  // back as v, replacement, 1, replacement. The literals are split so that a hex escape does not
  // take in the following digit.
  const Case cases[] = {
      {"JSON", kvtest::json_answer(200, R"({"mac":"0.2.0","windows":"0.2.1"})"), R"({"mac":"0.2.0","windows":"0.2.1"})"},
      {"not JSON", kvtest::json_answer(200, "<html>maintenance</html>"), "<html>maintenance</html>"},
      {"invalid UTF-8", kvtest::json_answer(203, "v\xff" "1\xc3"), "v\xEF\xBF\xBD" "1\xEF\xBF\xBD"},
      {"empty", kvtest::json_answer(204, ""), ""},
      {"exactly the cap", kvtest::json_answer(200, at_cap), at_cap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.answer(c.answer);
    auto body = check();
    ASSERT_TRUE(body) << body.error();
    // Compares inside EXPECT_TRUE so that a mismatch prints 200 characters instead of two bodies
    // as long as the cap.
    EXPECT_TRUE(*body == c.text) << body->substr(0, 200);
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/desktop/latest.json");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("apikey"), std::nullopt);
}

TEST_F(UpdateCheck, EveryFailureIsTheOneSentence) {
  struct Case {
    const char* name;
    FakeAnswer answer;
  };
  FakeAnswer over_cap = kvtest::json_answer(200, "{");
  // The "{" plus a filler as long as the cap makes the body one byte too long.
  over_cap.filler_bytes = vault::kUpdateBodyCap;
  FakeAnswer redirect = kvtest::json_answer(302, "");
  redirect.headers = {{"Location", "https://www.maker.test/elsewhere.json"}};
  // The 404 row carries a well-formed feed, so the status alone has to make it fail.
  const Case cases[] = {
      {"404", kvtest::json_answer(404, R"({"mac":"9.9.9","windows":"9.9.9"})")},
      {"500", kvtest::json_answer(500, "")},
      {"redirect, not followed", redirect},
      {"a body over 1 MiB", over_cap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.answer(c.answer);
    auto body = check();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), kFailed);
  }
  EXPECT_EQ(server_.requests().size(), std::size(cases)) << "one request each, the redirect not followed";
}

TEST_F(UpdateCheck, TheLimitHoldsForTheHeadAndAgainForTheBody) {
  FakeAnswer silent;
  silent.no_answer = true;
  server_.answer(silent);
  const auto start = std::chrono::steady_clock::now();
  auto unanswered = check(400ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), kFailed);
  // A generous bound for slow machines, yet below the 15 s default, so it still shows that the 400
  // ms limit was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Each half within the limit, the whole well beyond it: the body gets a limit of its own.
  FakeAnswer slow = kvtest::json_answer(200, R"({"mac":"1.0.0"})");
  // The head takes about 1000 ms and the 15 body bytes about 15 * 60 = 900 ms. Each is under 1500
  // ms, but together they make about 1900 ms, so one shared limit would fail here.
  slow.delay = 1000ms;
  slow.byte_interval = 60ms;
  server_.answer(slow);
  auto answered = check(1500ms);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, R"({"mac":"1.0.0"})");

  // 40 bytes at 60 ms each need about 2400 ms. Bytes keep arriving, so only a limit on the whole
  // body, not on the gap between bytes, ends this at 1500 ms.
  FakeAnswer stalling = kvtest::json_answer(200, std::string(40, 'x'));
  stalling.byte_interval = 60ms;
  server_.answer(stalling);
  auto stalled = check(1500ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), kFailed);
}

TEST_F(UpdateCheck, WithoutAFeedNothingIsAttempted) {
  auto body = vault::desktop_latest_task(client(), vault::update_feed_url_for(""));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), kFailed);
  // The other way to have nothing to ask: a valid address but a client without any function behind
  // it.
  auto no_client = vault::desktop_latest_task(kv::platform::HttpsClient{}, vault::update_feed_url_for(kMakerHost));
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error(), kFailed);
  EXPECT_EQ(server_.connections(), 0);
}

TEST(UpdateCheckRequest, AsksOnceWithTheLimitForHeadAndBody) {
  kv::platform::RecordingHttpsClient recorder;
  recorder.script.push_back(kv::platform::HttpsResponse{200, "{}", false});
  auto body = vault::desktop_latest_task(recorder.client(), "https://www.maker.test/desktop/latest.json");
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(recorder.requests.size(), 1u);
  const auto& request = recorder.requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_TRUE(request.headers.empty());
  // Head and body each get the full 15 s rather than sharing it.
  EXPECT_EQ(request.head_limit, std::chrono::milliseconds(15000));
  EXPECT_EQ(request.body_limit, std::chrono::milliseconds(15000));
  EXPECT_EQ(request.body_cap, 1024u * 1024u);
}

}  // namespace
