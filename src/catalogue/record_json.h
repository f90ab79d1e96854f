// The JSON forms of the catalogue records: the pretty form of index.json, the compact form of
// command results, and the strict reader of both.
//
// The reader is our own because its messages are part of what the user sees: each names the
// problem and the place ("missing field `assets` at line 3 column 1"), repeated keys are refused,
// and nesting stops at 128 levels. Everything here is a pure function; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <kvxproof/canonical_json.h>
#include <tl/expected.hpp>

#include "catalogue/records.h"

namespace kv::catalogue {

// The text of index.json: two-space indentation, LF line breaks, no line break at the end.
std::string serialize_index(const ArchiveIndex& index);

// Takes one piece of a text made in pieces (valid during the call only); false to refuse it.
using TextSink = std::function<bool(std::string_view)>;

// The same text handed to `sink` in pieces of about 1 MiB as it is made, so that a catalogue is never
// held beside its whole text. False when the sink refused a piece (nothing more is handed to it).
bool serialize_index(const ArchiveIndex& index, const TextSink& sink);

// The compact form (no white space at all) of a record or list, as a command answers with it.
std::string to_compact_json(const ArchiveIndex& index);
std::string to_compact_json(const Library& library);
std::string to_compact_json(const Collection& collection);
std::string to_compact_json(const Archive& archive);
std::string to_compact_json(const Asset& asset);
std::string to_compact_json(const MetaField& field);
std::string to_compact_json(const LastScan& scan);
std::string to_compact_json(const std::vector<Asset>& assets);
std::string to_compact_json(const std::vector<MetaField>& fields);

// The names the command layer knows these writers by.
inline std::string serialize_library(const Library& library) { return to_compact_json(library); }
inline std::string serialize_collection(const Collection& collection) { return to_compact_json(collection); }
inline std::string serialize_archive(const Archive& archive) { return to_compact_json(archive); }
inline std::string serialize_asset(const Asset& asset) { return to_compact_json(asset); }
inline std::string serialize_assets(const std::vector<Asset>& assets) { return to_compact_json(assets); }

// The compact form of a list that is no longer needed: each record is emptied once written and the
// memory it held goes back to the system as the text grows, so that the list and its text (a move's
// answer of thousands of thumbnails) are never both whole in memory. `assets` keeps empty records.
std::string to_compact_json(std::vector<Asset>&& assets);
inline std::string serialize_assets(std::vector<Asset>&& assets) { return to_compact_json(std::move(assets)); }
inline std::string serialize_fields(const std::vector<MetaField>& fields) { return to_compact_json(fields); }

// A text as a JSON string: quotes, the catalogue's escapes, and U+FFFD for bytes that are not
// UTF-8, so every file we write reads back.
std::string json_string(std::string_view text);

// The form of a durationSeconds value: shortest round-trip digits, "3.0", "0.00125", "2.5e-7",
// "1e+16"; "null" for NaN and the infinities.
std::string format_duration(double seconds);

// format_duration with the exponent's plus sign dropped ("1e17"): the form the pages get for a
// number outside index.json and the reader's messages use.
std::string shortest_float_text(double value);

// Reads a whole ArchiveIndex from text already known to be UTF-8 (index.json read as text).
// The error is the reader's message followed by " at line L column C".
tl::expected<ArchiveIndex, std::string> parse_index(std::string_view text);

// The same reading from raw bytes (the index.json of a backup); bytes that are not UTF-8 inside a
// string fail with "invalid unicode code point".
tl::expected<ArchiveIndex, std::string> parse_index_reader(std::string_view bytes);

// Decodes the `fields` argument of the update commands from its JSON text: an array of
// {"key", "value"} objects (or [key, value] arrays), every element kept in order. The error is the
// reader's message without a position.
tl::expected<std::vector<MetaField>, std::string> decode_fields_argument(std::string_view json_text);

// The same from a value the command layer already parsed (its parser has already merged any
// repeated keys, so those cannot be refused here).
tl::expected<std::vector<MetaField>, std::string> decode_fields_argument(const kvxproof::Json& value);

}  // namespace kv::catalogue
