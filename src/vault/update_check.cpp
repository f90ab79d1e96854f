/*
 * Builds the feed address from a configured host and fetches it with one bounded GET, folding each
 * kind of failure into the same error text and handing the body on unparsed.
 */
#include "vault/update_check.h"

#include "catalogue/text.h"

namespace kv::vault {

std::string update_feed_url_for(std::string_view maker_web_host) {
  const std::string_view host = catalogue::trim_white_space(maker_web_host);
  if (host.empty()) return {};
  return "https://" + std::string(host) + kUpdateFeedPath;
}

tl::expected<std::string, std::string> desktop_latest_task(const platform::HttpsClient& client,
                                                           const std::string& feed_url,
                                                           std::chrono::milliseconds limit) {
  const auto failed = [] { return tl::make_unexpected(std::string(kUpdateRequestFailed)); };
  if (feed_url.empty() || !client.send) return failed();
  platform::HttpsRequest request;
  request.method = "GET";
  request.url = feed_url;
  request.head_limit = limit;
  request.body_limit = limit;
  request.body_cap = kUpdateBodyCap;
  auto answer = client.send(request);
  // The test for an answer comes first because the later ones dereference it. Only 200 to 299
  // pass, so a 304 is a failure too.
  if (!answer || answer->status < 200 || answer->status > 299 || answer->body_over_cap) return failed();
  return catalogue::to_valid_utf8(answer->body);
}

}  // namespace kv::vault
