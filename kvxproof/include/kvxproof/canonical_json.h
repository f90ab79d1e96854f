// Canonical JSON: the one text form that every digest and signature over JSON covers.
//
// The value model is nlohmann::json, which keeps unsigned 64-bit, signed 64-bit and
// floating-point numbers apart and stores object keys sorted by their bytes.
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kvxproof {

using Json = nlohmann::json;

inline constexpr const char* kCanonicalIntegersOnly = "Canonical JSON only accepts integers.";

// Appends `text` as a JSON string: in double quotes, with `"` and `\` escaped, \b \t \n \f \r by
// name, the other control characters as \u00xx (lower-case hex), and every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

// The canonical text of `value`: no white space, keys sorted by bytes, null members left out,
// integers only. Fails with kCanonicalIntegersOnly when a float appears anywhere in it.
tl::expected<std::string, std::string> to_canonical_json(const Json& value);

// The canonical text of each element of `elements`, in order; stops at the first error.
tl::expected<std::vector<std::string>, std::string> canonical_json_items(const Json& elements);

}  // namespace kvxproof
