// The strict reader of the catalogue records. It decodes straight into the records while it
// scans, so every error is the first one met in document order and carries the place it was met:
// the line (from 1) and the column in bytes (bytes of that line consumed so far).
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "catalogue/record_json.h"
#include "catalogue/record_visit.h"
#include "catalogue/text.h"

namespace kv::catalogue {
namespace {

constexpr int kMaxDepth = 128;

inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedListComma = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectComma = "expected `,` or `}`";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kExpectedQuote = "expected `\"`";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kInvalidCodePoint = "invalid unicode code point";
inline constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kHexEscapeEnd = "unexpected end of hex escape";
inline constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Thrown inside this file only; the entry points turn it into the error text.
struct ReadFailure {
  std::string message;
  std::size_t offset;  // bytes consumed when the error was met
};

struct Number {
  enum Kind { unsigned_integer, signed_integer, floating } kind = unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case unsigned_integer: return fmt::format("integer `{}`", u);
      case signed_integer: return fmt::format("integer `{}`", i);
      case floating: break;
    }
    return fmt::format("floating point `{}`", format_duration(f));
  }
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(const std::string& message) const { throw ReadFailure{message, pos_}; }
  // Fails on the byte about to be read, counting it as consumed.
  [[noreturn]] void fail_here(const std::string& message) const {
    throw ReadFailure{message, pos_ < text_.size() ? pos_ + 1 : pos_};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  void advance() { ++pos_; }

  void skip_white_space() {
    while (!at_end()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  // The next significant byte, or -1 at the end.
  int next() {
    skip_white_space();
    return peek();
  }

  void enter() {
    advance();
    if (++depth_ > kMaxDepth) fail(kRecursionLimit);
  }
  void leave() { --depth_; }

  // Right after an opening bracket: true (and past it) when the closing one follows.
  bool list_is_empty() {
    int c = next();
    if (c < 0) fail(kEofList);
    if (c != ']') return false;
    advance();
    return true;
  }
  bool object_is_empty() {
    int c = next();
    if (c < 0) fail(kEofObject);
    if (c != '}') return false;
    advance();
    return true;
  }

  // After a list element: true when another follows, false at the closing bracket.
  bool more_elements() {
    int c = next();
    if (c == ']') {
      advance();
      return false;
    }
    if (c == ',') {
      advance();
      if (next() == ']') fail_here(kTrailingComma);
      return true;
    }
    if (c < 0) fail(kEofList);
    fail_here(kExpectedListComma);
  }
  // After an object member: true when another follows, false at the closing brace.
  bool more_members() {
    int c = next();
    if (c == '}') {
      advance();
      return false;
    }
    if (c == ',') {
      advance();
      if (next() == '}') fail_here(kTrailingComma);
      return true;
    }
    if (c < 0) fail(kEofObject);
    fail_here(kExpectedObjectComma);
  }
  // An object key and the colon after it. Calls `on_key` right after the key, before the colon.
  template <class OnKey>
  void read_key(OnKey&& on_key) {
    int c = next();
    if (c < 0) fail(kEofObject);
    if (c != '"') fail_here(is_ascii_letter(c) ? kExpectedQuote : kKeyMustBeString);
    on_key(read_string());
    c = next();
    if (c < 0) fail(kEofObject);
    if (c != ':') fail_here(kExpectedColon);
    advance();
  }

  std::string read_string() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail(kEofString);
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        advance();
        return out;
      }
      if (c == '\\') {
        advance();
        read_escape(out);
      } else if (c < 0x20) {
        fail_here(kControlCharacter);
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        advance();
      } else {
        std::size_t length = utf8_sequence_length(text_.substr(pos_));
        if (length == 0) fail_here(kInvalidCodePoint);
        out.append(text_.substr(pos_, length));
        pos_ += length;
      }
    }
  }

  Number read_number() {
    std::size_t start = pos_;
    bool negative = peek() == '-';
    if (negative) advance();
    if (at_end()) fail(kEofValue);
    if (peek() == '0') {
      advance();
      if (is_digit(peek())) fail_here(kInvalidNumber);
    } else if (is_digit(peek())) {
      skip_digits();
    } else {
      fail_here(kInvalidNumber);
    }
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      advance();
      require_digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      advance();
      if (peek() == '+' || peek() == '-') advance();
      require_digits();
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    Number number;
    if (integral) {
      const char* first = literal.data();
      const char* last = literal.data() + literal.size();
      if (literal == "-0") {
        return number;  // zero has no sign as an integer
      }
      if (negative) {
        if (std::from_chars(first, last, number.i).ec == std::errc()) {
          number.kind = Number::signed_integer;
          return number;
        }
      } else if (std::from_chars(first, last, number.u).ec == std::errc()) {
        number.kind = Number::unsigned_integer;
        return number;
      }
    }
    number.kind = Number::floating;
    number.f = to_double(literal);
    return number;
  }

  // Reads "true", "false" or "null" whose first letter is next.
  void read_literal(std::string_view word) {
    advance();
    for (char expected : word.substr(1)) {
      if (at_end()) fail(kEofValue);
      if (text_[pos_] != expected) fail_here(kExpectedIdent);
      advance();
    }
  }

  // Reads past any well-formed value.
  void skip_value() {
    int c = next();
    switch (c) {
      case '{':
        enter();
        if (!object_is_empty()) {
          do {
            read_key([](const std::string&) {});
            skip_value();
          } while (more_members());
        }
        leave();
        return;
      case '[':
        enter();
        if (!list_is_empty()) {
          do skip_value();
          while (more_elements());
        }
        leave();
        return;
      default: describe_scalar();
    }
  }

  // Reads the value at hand and fails with "invalid type: <what was found>, expected <expected>".
  [[noreturn]] void fail_invalid_type(const char* expected) {
    int c = next();
    if (c == '{') fail_here(fmt::format("invalid type: map, expected {}", expected));
    if (c == '[') fail_here(fmt::format("invalid type: sequence, expected {}", expected));
    fail(fmt::format("invalid type: {}, expected {}", describe_scalar(), expected));
  }

  // Reads a scalar and says what it was: `string "x"`, "integer `5`", "boolean `true`", "null".
  std::string describe_scalar() {
    int c = next();
    switch (c) {
      case '"': return "string " + json_string(read_string());
      case 't': read_literal("true"); return "boolean `true`";
      case 'f': read_literal("false"); return "boolean `false`";
      case 'n': read_literal("null"); return "null";
      case -1: fail(kEofValue);
      default:
        if (c == '-' || is_digit(c)) return read_number().describe();
        fail_here(kExpectedValue);
    }
    fail_here(kExpectedValue);
  }

  std::size_t offset() const { return pos_; }

 private:
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }
  static bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  void skip_digits() {
    while (is_digit(peek())) advance();
  }
  void require_digits() {
    if (at_end()) fail(kEofValue);
    if (!is_digit(peek())) fail_here(kInvalidNumber);
    skip_digits();
  }

  double to_double(std::string_view literal) const {
    double value = 0;
    auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (result.ec == std::errc() && std::isfinite(value)) return value;
    if (result.ec == std::errc::result_out_of_range && !rounds_to_infinity(literal)) {
      return literal.front() == '-' ? -0.0 : 0.0;
    }
    fail(kNumberOutOfRange);
  }

  // For a literal the conversion refused as out of range: is it too large (not too small)?
  static bool rounds_to_infinity(std::string_view literal) {
    auto e_at = literal.find_first_of("eE");
    std::string_view mantissa = literal.substr(0, e_at);
    long long exponent = 0;
    if (e_at != std::string_view::npos) {
      std::string_view digits = literal.substr(e_at + 1);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc()) {
        return !digits.empty() && digits.front() != '-';  // an exponent too long to hold decides alone
      }
    }
    // The position of the first significant digit relative to the decimal point.
    auto point = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, point);
    if (!whole.empty() && whole.front() == '-') whole.remove_prefix(1);
    auto significant = whole.find_first_not_of('0');
    long long magnitude = 0;
    if (significant != std::string_view::npos) {
      magnitude = static_cast<long long>(whole.size() - significant);
    } else if (point != std::string_view::npos) {
      std::string_view fraction = mantissa.substr(point + 1);
      auto first = fraction.find_first_not_of('0');
      magnitude = first == std::string_view::npos ? -1 : -static_cast<long long>(first);
    }
    return magnitude + exponent > 0;
  }

  void read_escape(std::string& out) {
    if (at_end()) fail(kEofString);
    char c = text_[pos_];
    advance();
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail(kInvalidEscape);
    }
    std::uint32_t unit = read_hex4();
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail(kInvalidCodePoint);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at_end()) fail(kEofString);
      if (text_[pos_] != '\\') fail_here(kHexEscapeEnd);
      advance();
      if (at_end()) fail(kEofString);
      if (text_[pos_] != 'u') fail_here(kHexEscapeEnd);
      advance();
      std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail(kLoneSurrogate);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
  }

  std::uint32_t read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail(kEofString);
      char c = text_[pos_];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) fail_here(kInvalidEscape);
      value = value * 16 + static_cast<std::uint32_t>(digit);
      advance();
    }
    return value;
  }

  static void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      out += static_cast<char>(0xC0 | (code_point >> 6));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      out += static_cast<char>(0xE0 | (code_point >> 12));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code_point >> 18));
      out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence starting `bytes`, or 0 when it is ill-formed.
  static std::size_t utf8_sequence_length(std::string_view bytes) {
    for (std::size_t length = 2; length <= 4 && length <= bytes.size(); ++length) {
      if (is_valid_utf8(bytes.substr(0, length))) return length;
    }
    return 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- Typed values -------------------------------------------------------------------------

template <class R>
void read_record(Reader& reader, R& record);

template <class R>
  requires(record_name<R> != nullptr)
void read_value(Reader& reader, R& record) {
  read_record(reader, record);
}

void read_value(Reader& reader, std::string& text) {
  if (reader.next() != '"') reader.fail_invalid_type("a string");
  text = reader.read_string();
}

void read_value(Reader& reader, bool& flag) {
  int c = reader.next();
  if (c == 't') {
    reader.read_literal("true");
    flag = true;
  } else if (c == 'f') {
    reader.read_literal("false");
    flag = false;
  } else {
    reader.fail_invalid_type("a boolean");
  }
}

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

void read_value(Reader& reader, double& value) {
  int c = reader.next();
  if (c != '-' && (c < '0' || c > '9')) reader.fail_invalid_type("f64");
  Number number = reader.read_number();
  switch (number.kind) {
    case Number::unsigned_integer: value = static_cast<double>(number.u); break;
    case Number::signed_integer: value = static_cast<double>(number.i); break;
    case Number::floating: value = number.f; break;
  }
}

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
  std::size_t count = 0;
  auto counter = [&count](const char*, auto&, FieldRule) { ++count; };
  R probe{};
  visit_fields(counter, probe);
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
const char* first_missing(R& record, const std::bitset<N>& seen, std::size_t from = 0) {
  const char* missing = nullptr;
  std::size_t at = 0;
  auto check = [&](const char* name, const auto&, FieldRule rule) {
    if (!missing && at >= from && !seen[at] && rule == FieldRule::required) missing = name;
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
  } else if (c == '[') {
    read_record_array(reader, record);
  } else {
    reader.fail_invalid_type(record_name<R>);
  }
}

template <class T>
ReadFailure read_whole(std::string_view text, T& value) {
  Reader reader(text);
  try {
    read_value(reader, value);
    if (reader.next() >= 0) reader.fail_here(kTrailingCharacters);
  } catch (const ReadFailure& failure) {
    return failure;
  }
  return {};
}

std::string with_position(std::string_view text, const ReadFailure& failure) {
  std::string_view before = text.substr(0, failure.offset);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", failure.message, line, before.size() - line_start);
}

}  // namespace

tl::expected<ArchiveIndex, std::string> parse_index_reader(std::string_view bytes) {
  std::optional<ArchiveIndex> index;
  ArchiveIndex& value = index.emplace();
  ReadFailure failure = read_whole(bytes, value);
  if (!failure.message.empty()) return tl::make_unexpected(with_position(bytes, failure));
  return std::move(*index);
}

tl::expected<ArchiveIndex, std::string> parse_index(std::string_view text) { return parse_index_reader(text); }

tl::expected<std::vector<MetaField>, std::string> decode_fields_argument(std::string_view json_text) {
  std::vector<MetaField> fields;
  ReadFailure failure = read_whole(json_text, fields);
  if (!failure.message.empty()) return tl::make_unexpected(failure.message);
  return fields;
}

tl::expected<std::vector<MetaField>, std::string> decode_fields_argument(const kvxproof::Json& value) {
  std::string text = value.dump(-1, ' ', false, kvxproof::Json::error_handler_t::replace);
  return decode_fields_argument(std::string_view(text));
}

}  // namespace kv::catalogue
