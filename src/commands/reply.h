// What a command answers: its result as compact JSON text, or the error text for the page.
//
// Handlers build the JSON text themselves (record writers give it in the record's key order;
// json_reply writes an nlohmann value in its own order). Pure functions; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kv::commands {

// A JSON text ready to resolve the page's call ("null", "\"text\"", "{\"id\":...}").
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

// The JSON result, or the error text that rejects the call unchanged.
using Reply = tl::expected<JsonText, std::string>;

// The answer of a body that returns nothing, or of a cancelled dialog.
inline Reply null_reply() { return JsonText{"null"}; }

// `value` written compactly in its own member order; a value that cannot be written (text that is
// not UTF-8) answers the serialiser's message instead.
template <typename BasicJson>
Reply json_reply(const BasicJson& value) {
  try {
    return JsonText{value.dump()};
  } catch (const nlohmann::json::exception& error) {
    return tl::make_unexpected(std::string(error.what()));
  }
}

// `text` as a JSON string.
inline Reply string_reply(const std::string& text) { return json_reply(nlohmann::json(text)); }

// Passes a body's error text on unchanged.
inline Reply error_reply(std::string text) { return tl::make_unexpected(std::move(text)); }

}  // namespace kv::commands
