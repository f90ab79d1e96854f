// Reading the JSON text of a command call without building a JSON number for each byte of a file:
// the pages send a PDF to save as an array of numbers (its "bytes" argument), which as a general
// JSON tree would take dozens of bytes per byte of the file.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "commands/args.h"

namespace kv::commands {

// Where the arguments sit in the text: the whole text is the arguments object, or they are the
// "args" member of the message object (a page's call, a kv_command batch line).
enum class ArgsPlace { whole_text, args_member };

// `text` parsed as nlohmann::json::parse does (a discarded value when it is not JSON), except that an
// array of integers from 0 to 255 given as the arguments' "bytes" member becomes a binary value of
// those bytes; any other array there stays an array, so its decoder answers as for any array.
Json parse_call_text(std::string_view text, ArgsPlace place);

}  // namespace kv::commands
