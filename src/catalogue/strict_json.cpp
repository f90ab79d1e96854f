/*
 * Reads JSON by recursive descent straight from bytes, without building a tree: the caller states
 * which value it wants next and Reader takes exactly that one from the text. The text is either
 * whole or comes in pieces from a source, and `have` is where the next piece is fetched. The first
 * departure from the grammar or the wanted type throws a ReadFailure with a byte offset, which
 * with_position turns into a line and column. Loops over lists and objects call enter, then the
 * is_empty test, then one element per turn while more_elements or more_members says so, then
 * leave.
 */
#include "catalogue/strict_json.h"

#include <charconv>
#include <cmath>

#include "catalogue/record_json.h"
#include "catalogue/text.h"

namespace kv::catalogue::strict_json {
namespace {

// `enter` lets depth_ reach 128 and fails at 129, lists and objects counted together, which bounds
// the recursion of skip_value.
constexpr int kMaxDepth = 128;

// These texts carry no position; with_position appends it.
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListComma = "expected `,` or `]`";
constexpr const char* kExpectedObjectComma = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedQuote = "expected `\"`";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kHexEscapeEnd = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Takes an int so that the -1 that stands for the end of the document can be passed and is simply
// no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes that stand for themselves inside a string: printable ASCII other than the quote and the
// backslash. Runs of them are copied in one piece, since thumbnails are long runs of nothing else.
// Length of the well-formed UTF-8 sequence starting `bytes`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view bytes) {
  // The shortest valid prefix is the first character alone: for the euro sign (E2 82 AC) two bytes
  // are refused and three accepted, so the character after it is not swallowed.
  for (std::size_t length = 2; length <= 4 && length <= bytes.size(); ++length) {
    if (is_valid_utf8(bytes.substr(0, length))) return length;
  }
  return 0;
}

// For a literal the conversion refused as out of range: is it too large (not too small)?
bool rounds_to_infinity(std::string_view literal) {
  auto e_at = literal.find_first_of("eE");
  std::string_view mantissa = literal.substr(0, e_at);
  long long exponent = 0;
  if (e_at != std::string_view::npos) {
    std::string_view digits = literal.substr(e_at + 1);
    // std::from_chars accepts a minus sign but no plus sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc()) {
      return !digits.empty() && digits.front() != '-';  // an exponent too long to hold decides alone
    }
  }
  // The position of the first significant digit relative to the decimal point.
  auto point = mantissa.find('.');
  // 12.5 gives magnitude 2, 0.5 gives 0 and 0.05 gives -1: digits before the point count up, zeros
  // right after it count down.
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

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case unsigned_integer: return fmt::format("integer `{}`", u);
    case signed_integer: return fmt::format("integer `{}`", i);
    case floating: break;
  }
  return fmt::format("floating point `{}`", format_duration(f));
}

// Reports the position after the bytes already consumed; for errors noticed once the faulty part
// has been read, or at the end of the text.
void Reader::fail(const std::string& message) const { throw ReadFailure{message, offset(pos_)}; }

// Reports the position just past the byte at pos_, which has been looked at but not consumed. In
// `[1 2]` the 2 is at index 3, so the failure is at column 4. At the end of the text there is no
// such byte and nothing is added.
void Reader::fail_here(const std::string& message) const {
  throw ReadFailure{message, offset(pos_ < text_.size() ? pos_ + 1 : pos_)};
}

// Makes at least `count` unread bytes available in text_, or returns false when the document has
// fewer left. It may rewrite buffer_ and reset pos_, so no view into text_ and no saved position
// may be kept across a call.
bool Reader::have(std::size_t count) {
  while (text_.size() - pos_ < count) {
    if (source_ == nullptr) return false;
    // Only the few bytes of a sequence cut by the piece's end move to the front.
    buffer_.erase(0, pos_);
    // Keeps failure offsets relative to the whole document although pos_ restarts at 0.
    consumed_ += pos_;
    pos_ = 0;
    // After the last piece the loop checks once more, so bytes still in the buffer count before
    // false is returned.
    if (!source_->append_next(buffer_)) source_ = nullptr;
    text_ = buffer_;
  }
  return true;
}

// Skips whitespace and returns the next byte without consuming it, or -1 at the end. The cast to
// unsigned char keeps bytes from 0x80 up from turning negative and passing for the end.
int Reader::next() {
  for (;;) {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    if (!have(1)) return -1;
  }
}

void Reader::enter() {
  advance();
  if (++depth_ > kMaxDepth) fail(kRecursionLimit);
}

bool Reader::list_is_empty() { return closes_at_once(']', kEofList); }
bool Reader::object_is_empty() { return closes_at_once('}', kEofObject); }
bool Reader::more_elements() { return more_follow(']', kEofList, kExpectedListComma); }
bool Reader::more_members() { return more_follow('}', kEofObject, kExpectedObjectComma); }

bool Reader::closes_at_once(char closing, const char* eof) {
  int c = next();
  if (c < 0) fail(eof);
  if (c != closing) return false;
  advance();
  return true;
}

// Stands after an element: consumes the closing bracket and returns false, or consumes a comma and
// returns true. After a comma a closing bracket is refused, so `[1,]` fails at column 4; if the
// text ends there, the read of the next element reports it.
bool Reader::more_follow(char closing, const char* eof, const char* expected) {
  int c = next();
  if (c == closing) {
    advance();
    return false;
  }
  if (c == ',') {
    advance();
    if (next() == closing) fail_here(kTrailingComma);
    return true;
  }
  if (c < 0) fail(eof);
  fail_here(expected);
}

std::string Reader::read_key_name() {
  int c = next();
  if (c < 0) fail(kEofObject);
  // `{a:1}` is told that a quote is expected, `{1:2}` that a key must be a string.
  if (c != '"') fail_here(is_ascii_letter(c) ? kExpectedQuote : kKeyMustBeString);
  return read_string();
}

void Reader::read_colon() {
  int c = next();
  if (c < 0) fail(kEofObject);
  if (c != ':') fail_here(kExpectedColon);
  advance();
}

// Looks only at the current piece, so a result equal to text_.size() may mean that the run goes on
// in the next one.
std::size_t Reader::plain_run_end(std::size_t from) const {
  return plain_json_run_end(text_, from);
}

std::string Reader::read_string() {
  advance();  // the opening quote
  // Fast path: a string without escapes or non-ASCII characters that ends in this piece is copied
  // once. Otherwise pos_ has not moved and the loop below starts again from the first character.
  std::size_t run_end = plain_run_end(pos_);
  if (run_end < text_.size() && text_[run_end] == '"') {
    std::string whole(text_.substr(pos_, run_end - pos_));
    pos_ = run_end + 1;
    return whole;
  }
  std::string out;
  for (;;) {
    run_end = plain_run_end(pos_);
    out.append(text_.substr(pos_, run_end - pos_));
    pos_ = run_end;
    if (pos_ == text_.size()) {
      // The piece ended inside the run: the next one may go on with it.
      if (!have(1)) fail(kEofString);
      continue;
    }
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
    } else {
      // Fetches the rest of a character cut by the end of a piece. The result is ignored because a
      // shorter character may rightly be among the last bytes; utf8_sequence_length stays within
      // what is there.
      have(4);
      std::size_t length = utf8_sequence_length(text_.substr(pos_));
      if (length == 0) fail_here(kInvalidCodePoint);
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }
}

// Expects to stand on a minus sign or a digit. Non-negative integers come back as unsigned_integer
// and negative ones as signed_integer, so a caller that wants a number must handle both as well as
// floating.
Number Reader::read_number() {
  // Gathered as it is read: a number may straddle two pieces of the document.
  std::string literal;
  const auto take = [&] {
    literal += text_[pos_];
    advance();
  };
  bool negative = peek() == '-';
  if (negative) take();
  if (at_end()) fail(kEofValue);
  if (peek() == '0') {
    take();
    // JSON allows no leading zeros: 01 fails at the 1.
    if (is_digit(peek())) fail_here(kInvalidNumber);
  } else if (is_digit(peek())) {
    skip_digits(literal);
  } else {
    fail_here(kInvalidNumber);
  }
  bool integral = true;
  if (peek() == '.') {
    integral = false;
    take();
    require_digits(literal);
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    take();
    if (peek() == '+' || peek() == '-') take();
    require_digits(literal);
  }
  Number number;
  if (integral) {
    const char* first = literal.data();
    const char* last = literal.data() + literal.size();
    // Only the integer form loses its sign; -0.0 is not integral and goes through to_double, which
    // keeps it.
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
  // Too large for an integer, or written with a fraction or exponent.
  number.kind = Number::floating;
  number.f = to_double(literal);
  return number;
}

// The first letter is not compared, since the caller chose the word by it. Nor is the byte after
// the word: in `truex` the x is left for the next step, where expect_end reports trailing
// characters.
void Reader::read_literal(std::string_view word) {
  advance();
  for (char expected : word.substr(1)) {
    if (at_end()) fail(kEofValue);
    if (text_[pos_] != expected) fail_here(kExpectedIdent);
    advance();
  }
}

// Checks the syntax of one whole value and drops it. Strings and numbers are still fully read, so
// a bad escape or an out-of-range number fails here too.
void Reader::skip_value() {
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
    case '"': read_string(); return;
    default: describe_scalar();
  }
}

// Always throws. A scalar is read first so that the message can quote it, as in "invalid type:
// integer `12`, expected a boolean", with the position after it; a malformed scalar throws its own
// error instead.
void Reader::fail_invalid_type(const char* expected) {
  int c = next();
  if (c == '{') fail_here(fmt::format("invalid type: map, expected {}", expected));
  if (c == '[') fail_here(fmt::format("invalid type: sequence, expected {}", expected));
  fail(fmt::format("invalid type: {}, expected {}", describe_scalar(), expected));
}

// Consumes one scalar and returns its wording for messages. Lists and objects must be handled
// before the call, as a bracket here fails with "expected value".
std::string Reader::describe_scalar() {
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
}

void Reader::expect_end() {
  if (next() >= 0) fail_here(kTrailingCharacters);
}

void Reader::skip_digits(std::string& literal) {
  while (is_digit(peek())) {
    literal += text_[pos_];
    advance();
  }
}

void Reader::require_digits(std::string& literal) {
  if (at_end()) fail(kEofValue);
  if (!is_digit(peek())) fail_here(kInvalidNumber);
  skip_digits(literal);
}

// Overflow fails; underflow reads as zero of the literal's sign.
double Reader::to_double(std::string_view literal) const {
  double value = 0;
  auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (result.ec == std::errc() && std::isfinite(value)) return value;
  // std::from_chars gives the same error for both directions, so the literal itself decides:
  // -1e-400 becomes -0.0, while 1e400 fails.
  if (result.ec == std::errc::result_out_of_range && !rounds_to_infinity(literal)) {
    return literal.front() == '-' ? -0.0 : 0.0;
  }
  fail(kNumberOutOfRange);
}

// The backslash is already consumed. The escape letter is consumed before it is judged, so `fail`
// points just past it.
void Reader::read_escape(std::string& out) {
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
  // A low surrogate may only come second in a pair.
  if (unit >= 0xDC00 && unit <= 0xDFFF) fail(kInvalidCodePoint);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (at_end()) fail(kEofString);
      if (text_[pos_] != expected) fail_here(kHexEscapeEnd);
      advance();
    }
    std::uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail(kLoneSurrogate);
    // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, unit);
}

// Needs exactly four hex digits of either case and fetches byte by byte, so an escape may straddle
// two pieces.
std::uint32_t Reader::read_hex4() {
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

// ---- Typed values -------------------------------------------------------------------------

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

// Accepts integers as well; those beyond 2^53 may be rounded, so 9007199254740993 becomes
// 9007199254740992.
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

// Checks syntax only, not which fields or types are present; nullopt means one well-formed value
// with nothing but whitespace around it.
std::optional<std::string> json_syntax_error(std::string_view text) {
  Reader reader(text);
  try {
    reader.skip_value();
    reader.expect_end();
  } catch (const ReadFailure& failure) {
    return with_position(text, failure);
  }
  return std::nullopt;
}

}  // namespace kv::catalogue::strict_json
