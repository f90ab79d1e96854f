// The update check: one GET of the maker's update feed, whose body the pages parse and compare with
// the program's version. Every problem on the way is the one sentence kUpdateRequestFailed, so the
// pages show nothing about updates then. The body is never parsed here.
//
// Thread-safety: blocks (blocking pool); safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/https_client.h"

namespace kv::vault {

inline constexpr const char* kUpdateRequestFailed = "The network request failed.";
inline constexpr const char* kUpdateFeedPath = "/desktop/latest.json";
// For the answer's head, and again for its body.
inline constexpr std::chrono::milliseconds kUpdateTimeout{15000};
// A longer body counts as unreadable.
inline constexpr std::size_t kUpdateBodyCap = 1024 * 1024;

// "https://" + the trimmed `maker_web_host` + kUpdateFeedPath; empty when the host is empty, and then
// there is no feed to ask.
std::string update_feed_url_for(std::string_view maker_web_host);

// The body of desktop_latest: the body of a 2xx answer to one GET of `feed_url` (the client's own
// headers only), with every ill-formed UTF-8 sequence replaced by U+FFFD. `limit` bounds the wait for
// the answer's head and again the reading of its body (tests shorten it). An empty `feed_url` sends
// nothing. Error: kUpdateRequestFailed.
tl::expected<std::string, std::string> desktop_latest_task(const platform::HttpsClient& client,
                                                           const std::string& feed_url,
                                                           std::chrono::milliseconds limit = kUpdateTimeout);

}  // namespace kv::vault
