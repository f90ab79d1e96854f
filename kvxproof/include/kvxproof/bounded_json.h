// Parsing JSON from outside (packages, logs) without letting its nesting exhaust the stack of the
// code that later walks the value (canonical text, dumps, copies are recursive).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "kvxproof/canonical_json.h"

namespace kvxproof {

// True when `text` opens more than `max_depth` arrays and objects inside one another, counting
// brackets outside strings only. Meant as a cheap pre-check; it does not validate the text.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth);

// The JSON value of `text`; nothing when it does not parse or nests deeper than `max_depth`.
std::optional<Json> parse_bounded_json(std::string_view text, std::size_t max_depth);

}  // namespace kvxproof
