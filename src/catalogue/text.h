// Small text rules the catalogue shares: UTF-8 checks and repair, Unicode white-space trimming,
// and a path as text.
//
// Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv::catalogue {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code point that starts at byte `at` of `bytes` (at < size), moving `at` past it. An
// ill-formed sequence gives U+FFFD and is passed over as to_valid_utf8 replaces it.
char32_t next_code_point(std::string_view bytes, std::size_t& at);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t code_point);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The end of the run, from `from`, of bytes that a JSON string holds as they are: printable ASCII
// but '"' and '\'. Eight bytes at a time, since catalogues are mostly long data URLs.
std::size_t plain_json_run_end(std::string_view text, std::size_t from);

// `text` with A-Z turned into a-z and every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when every byte is a lower-case hexadecimal digit (the empty text included).
bool is_lower_hex(std::string_view text);

// `text` without white space (as Unicode defines it, line breaks included) at both ends.
std::string_view trim_white_space(std::string_view text);

// A path as text for records and the pages: its bytes, with U+FFFD where they are not UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace kv::catalogue
