// Keys that repeat inside one JSON object of a page's call. A JSON parse keeps only the last value of
// a repeated key, so the command layer looks for repeats in the call's text before it parses: a key
// repeated inside an argument (a `fields` element with two "key" members, say) fails the call with
// the record reader's "duplicate field" message instead of silently keeping one value.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::commands {

// The first repeated key found inside the argument object of a call, and the argument it lies in
// (the argument's own key when the argument object itself repeats a key).
struct RepeatedKey {
  std::string argument;
  std::string key;
};

// Looks in `text`, the JSON text of an argument object, for a key that repeats in one object. None
// when there is none or the text is not JSON (its parse reports that).
std::optional<RepeatedKey> find_repeated_argument_key(std::string_view text);

// The same, in the object under `member` of a JSON text (the "args" of a page's message).
std::optional<RepeatedKey> find_repeated_argument_key(std::string_view text, std::string_view member);

// "invalid args `<argument>` for command `<command>`: duplicate field `<key>`"
std::string repeated_key_text(std::string_view command, const RepeatedKey& repeated);

}  // namespace kv::commands
