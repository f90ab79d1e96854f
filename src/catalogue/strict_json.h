// The strict JSON reader of the catalogue's own files (index.json, locations.json) and of the
// records the commands receive. It decodes straight into the records while it scans, driven by
// their field tables (record_visit.h), so every error is the first one met in document order and
// carries the place it was met: the line (from 1) and the column in bytes (bytes of that line
// consumed so far). Keys are matched exactly, unknown keys skipped, a known key given twice is
// refused, and nesting stops at 128 levels.
//
// A record type R is readable once visit_fields(v, R&) and record_name<R> exist for it;
// record_array_form<R> says whether it may also be written as an array of its values.
//
// A Reader reads a text it is given whole, or a document that a Source hands it piece by piece (a
// file too large to hold twice); it holds only the piece at hand then. A Reader belongs to one
// reading on one thread; the functions here are otherwise pure.
#pragma once

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "catalogue/record_visit.h"

namespace kv::catalogue::strict_json {

// Thrown inside a reading only; read_whole turns it into a value.
struct ReadFailure {
  std::string message;
  std::size_t offset = 0;  // bytes consumed when the error was met
};

// A JSON number as written: unsigned, signed and floating kept apart.
struct Number {
  enum Kind { unsigned_integer, signed_integer, floating } kind = unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // "integer `5`", "integer `-5`", "floating point `1.5`": the form the messages use.
  std::string describe() const;
};

// The rest of a document read in pieces.
class Source {
 public:
  // Appends the next piece of the document to `buffer`; false (nothing appended) at its end, also
  // when the source could not read on, which it then tells its owner.
  virtual bool append_next(std::string& buffer) = 0;

 protected:
  ~Source() = default;
};

// The scanner: white space, brackets, strings, numbers and literals, each with its message.
// Every failure throws ReadFailure, placed by its byte offset in the whole document.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  explicit Reader(Source& source) : source_(&source) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Fails at the current place.
  [[noreturn]] void fail(const std::string& message) const;
  // Fails on the byte about to be read, counting it as consumed.
  [[noreturn]] void fail_here(const std::string& message) const;

  bool at_end() { return pos_ >= text_.size() && !have(1); }
  int peek() { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  void advance() { ++pos_; }
  // The next significant byte (white space skipped), or -1 at the end.
  int next();

  // Past an opening bracket or brace, one level deeper; fails beyond the nesting limit.
  void enter();
  void leave() { --depth_; }

  // Right after an opening bracket: true (and past it) when the closing one follows.
  bool list_is_empty();
  bool object_is_empty();
  // After a list element: true when another follows, false (and past it) at the closing bracket.
  bool more_elements();
  // After an object member: true when another follows, false (and past it) at the closing brace.
  bool more_members();

  // An object key and the colon after it. Calls `on_key` right after the key, before the colon,
  // so a refusal of the key is placed at the key.
  template <class OnKey>
  void read_key(OnKey&& on_key) {
    on_key(read_key_name());
    read_colon();
  }

  // A string whose opening quote is next.
  std::string read_string();
  // A number whose first byte is next.
  Number read_number();
  // Reads "true", "false" or "null" whose first letter is next.
  void read_literal(std::string_view word);
  // Reads past any well-formed value.
  void skip_value();
  // Reads a scalar and says what it was: `string "x"`, "integer `5`", "boolean `true`", "null".
  std::string describe_scalar();
  // Reads the value at hand and fails with "invalid type: <what was found>, expected <expected>".
  [[noreturn]] void fail_invalid_type(const char* expected);
  // Fails unless only white space is left.
  void expect_end();

 private:
  // Right after an opening bracket or brace: true (and past it) when `closing` follows.
  bool closes_at_once(char closing, const char* eof);
  // After an element or member: true when another follows, false (and past it) at `closing`.
  bool more_follow(char closing, const char* eof, const char* expected);
  // True when `count` bytes from the current one are at hand, reading on from the source as needed;
  // false when the document ends sooner.
  bool have(std::size_t count);
  // The byte offset in the whole document of the byte at `at` in the piece at hand.
  std::size_t offset(std::size_t at) const { return consumed_ + at; }
  // The end of the run of plain string bytes starting at `from`.
  std::size_t plain_run_end(std::size_t from) const;
  std::string read_key_name();
  void read_colon();
  // Moves the digits at hand into `literal`.
  void skip_digits(std::string& literal);
  void require_digits(std::string& literal);
  double to_double(std::string_view literal) const;
  void read_escape(std::string& out);
  std::uint32_t read_hex4();

  std::string_view text_;  // the whole text, or the part of buffer_ still to read
  std::size_t pos_ = 0;    // in text_
  int depth_ = 0;
  Source* source_ = nullptr;  // none once the document has ended
  std::string buffer_;
  std::size_t consumed_ = 0;  // bytes of the document before text_
};

// "<message> at line L column C" for a failure met while reading `text`.
std::string with_position(std::string_view text, const ReadFailure& failure);

// ---- Typed values -------------------------------------------------------------------------
// Each read_value reads one value of its type or fails with the message of the first error.

template <class R>
void read_record(Reader& reader, R& record);

template <class R>
  requires(record_name<R> != nullptr)
void read_value(Reader& reader, R& record) {
  read_record(reader, record);
}

void read_value(Reader& reader, std::string& text);
void read_value(Reader& reader, bool& flag);
void read_value(Reader& reader, double& value);

template <class Int>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
}

template <std::integral Int>
  requires(!std::is_same_v<Int, bool>)
void read_value(Reader& reader, Int& value) {
  int c = reader.next();
  if (c != '-' && (c < '0' || c > '9')) reader.fail_invalid_type(integer_name<Int>());
  Number number = reader.read_number();
  bool fits = false;
  if (number.kind == Number::unsigned_integer) {
    fits = number.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (fits) value = static_cast<Int>(number.u);
  } else if (number.kind == Number::signed_integer) {
    fits = std::is_signed_v<Int> && number.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min());
    if (fits) value = static_cast<Int>(number.i);
  } else {
    reader.fail(fmt::format("invalid type: {}, expected {}", number.describe(), integer_name<Int>()));
  }
  if (!fits) reader.fail(fmt::format("invalid value: {}, expected {}", number.describe(), integer_name<Int>()));
}

// A list of records.
template <class T>
void read_value(Reader& reader, std::vector<T>& items) {
  if (reader.next() != '[') reader.fail_invalid_type("a sequence");
  reader.enter();
  items.clear();
  if (!reader.list_is_empty()) {
    do read_record(reader, items.emplace_back());
    while (reader.more_elements());
  }
  reader.leave();
}

// null reads as absent.
template <class T>
void read_value(Reader& reader, std::optional<T>& value) {
  if (reader.next() == 'n') {
    reader.read_literal("null");
    value.reset();
    return;
  }
  T present{};
  read_value(reader, present);
  value = std::move(present);
}

// ---- Records ------------------------------------------------------------------------------

template <class R>
constexpr std::size_t field_count() {
  // Counted over storage that never builds a record: clang cannot build a record holding a
  // std::string in a constant expression.
  union Unbuilt {
    char none;
    R record;
    constexpr Unbuilt() : none() {}
    constexpr ~Unbuilt() {}
  } probe;
  std::size_t count = 0;
  auto counter = [&count](const char*, auto&, FieldRule) { ++count; };
  visit_fields(counter, probe.record);
  return count;
}

// The index of `key` in the record's table, or -1.
template <class R>
int field_index(const R& record, std::string_view key) {
  int index = -1;
  int at = 0;
  auto finder = [&](const char* name, const auto&, FieldRule) {
    if (index < 0 && key == name) index = at;
    ++at;
  };
  visit_fields(finder, record);
  return index;
}

template <class R>
void read_field(Reader& reader, R& record, int wanted) {
  int at = 0;
  auto one = [&](const char*, auto& member, FieldRule) {
    if (at++ == wanted) read_value(reader, member);
  };
  visit_fields(one, record);
}

// The first required field (in table order) not yet seen, or nullptr.
template <class R, std::size_t N>
const char* first_missing(R& record, const std::bitset<N>& seen) {
  const char* missing = nullptr;
  std::size_t at = 0;
  auto check = [&](const char* name, const auto&, FieldRule rule) {
    if (!missing && !seen[at] && rule == FieldRule::required) missing = name;
    ++at;
  };
  visit_fields(check, record);
  return missing;
}

template <class R>
void read_record_object(Reader& reader, R& record) {
  constexpr std::size_t kFields = field_count<R>();
  std::bitset<kFields> seen;
  reader.enter();
  if (!reader.object_is_empty()) {
    do {
      int index = -1;
      reader.read_key([&](const std::string& key) {
        index = field_index(record, key);
        if (index >= 0 && seen[static_cast<std::size_t>(index)]) reader.fail(fmt::format("duplicate field `{}`", key));
      });
      if (index < 0) {
        reader.skip_value();
      } else {
        read_field(reader, record, index);
        seen.set(static_cast<std::size_t>(index));
      }
    } while (reader.more_members());
  }
  reader.leave();
  if (const char* missing = first_missing(record, seen)) reader.fail(fmt::format("missing field `{}`", missing));
}

// The other form a record may take: an array of its values in table order.
template <class R>
void read_record_array(Reader& reader, R& record) {
  constexpr std::size_t kFields = field_count<R>();
  std::size_t count = 0;
  reader.enter();
  if (!reader.list_is_empty()) {
    do {
      if (count < kFields) {
        read_field(reader, record, static_cast<int>(count));
      } else {
        reader.skip_value();
      }
      ++count;
    } while (reader.more_elements());
  }
  reader.leave();
  std::bitset<kFields> seen;
  for (std::size_t i = 0; i < count && i < kFields; ++i) seen.set(i);
  if (count > kFields || first_missing(record, seen)) {
    reader.fail(fmt::format("invalid length {}, expected {} with {} elements", count, record_name<R>, kFields));
  }
}

template <class R>
void read_record(Reader& reader, R& record) {
  int c = reader.next();
  if (c == '{') {
    read_record_object(reader, record);
  } else if (c == '[' && record_array_form<R>) {
    read_record_array(reader, record);
  } else {
    reader.fail_invalid_type(record_name<R>);
  }
}

// Reads the whole document of `reader` (a text, or a Source) into `value`, nothing but white
// space after it. Nothing on success, else the first failure met.
template <class T>
std::optional<ReadFailure> read_whole(Reader&& reader, T& value) {
  try {
    read_value(reader, value);
    reader.expect_end();
  } catch (const ReadFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

// The reader's message with its line and column when `text` is not one well-formed JSON value (with
// nothing but white space after it, nested at most as deep as the reader allows); none when it is.
std::optional<std::string> json_syntax_error(std::string_view text);

// A whole T read from `text`; the error is the reader's message with its line and column.
template <class T>
tl::expected<T, std::string> parse_placed(std::string_view text) {
  T value{};
  if (auto failure = read_whole(Reader(text), value)) return tl::make_unexpected(with_position(text, *failure));
  return value;
}

}  // namespace kv::catalogue::strict_json
