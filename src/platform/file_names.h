// Names the program derives from a user's file name: temporary and partial files beside a target,
// preview, extracted and opened copies, cover sheets, export defaults. Linux takes names of up to 255
// bytes, so a user's name that already uses them leaves no room for what the program adds; these
// functions shorten the user's part (never the program's) at a UTF-8 character boundary, keeping the
// extension, so that the derived name always fits. Pure text functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::platform {

// The longest file name (one path component) in bytes, NAME_MAX on Linux.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `prefix` + `stem` + `suffix`, with `stem` cut at a character boundary as far as needed for the
// whole to fit in kMaxFileNameBytes. `prefix` and `suffix` are the program's own and kept whole.
std::string name_within_limit(std::string_view prefix, std::string_view stem, std::string_view suffix);

// `prefix` + `name` + `suffix` within kMaxFileNameBytes: the name's extension (from its last '.',
// not a leading one) stays, and the part before it is shortened. An extension too long to keep
// with at least one byte of the part before it is shortened along with it.
std::string derived_file_name(std::string_view prefix, std::string_view name, std::string_view suffix = {});

}  // namespace kv::platform
