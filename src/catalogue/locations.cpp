#include "catalogue/locations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "catalogue/access.h"
#include "catalogue/drives.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "platform/os_error.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;

// ---- The reader of locations.json -----------------------------------------------------------
// A strict reader in the manner of the catalogue's own: it decodes straight into the records, so
// the error is the first one met in document order, placed by line (from 1) and column (bytes of
// that line consumed so far).

constexpr int kMaxDepth = 128;

constexpr const char* kLocationFileRecord = "struct LocationFile";
constexpr const char* kStorageLocationRecord = "struct StorageLocation";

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

// Thrown inside the reader only; parse_locations turns it into the error text.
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
    if (kind == unsigned_integer) return fmt::format("integer `{}`", u);
    if (kind == signed_integer) return fmt::format("integer `{}`", i);
    return fmt::format("floating point `{}`", format_duration(f));
  }
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_utf8(std::string& out, std::uint32_t code_point) {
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

// Length of the UTF-8 sequence that starts `bytes`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view bytes) {
  for (std::size_t length = 2; length <= 4 && length <= bytes.size(); ++length) {
    if (is_valid_utf8(bytes.substr(0, length))) return length;
  }
  return 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(const std::string& message) const { throw ReadFailure{message, pos_}; }
  // Fails on the byte about to be read, counting it as consumed.
  [[noreturn]] void fail_here(const std::string& message) const {
    throw ReadFailure{message, pos_ < text_.size() ? pos_ + 1 : pos_};
  }

  // The next significant byte (white space skipped), or -1 at the end.
  int next() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
    return peek();
  }

  void enter() {
    ++pos_;
    if (++depth_ > kMaxDepth) fail(kRecursionLimit);
  }
  void leave() { --depth_; }

  // Right after an opening bracket or brace: true (and past it) when the closing one follows.
  bool closes_at_once(char closing, const char* eof) {
    int c = next();
    if (c < 0) fail(eof);
    if (c != closing) return false;
    ++pos_;
    return true;
  }

  // After an element or member: true when another follows, false (and past it) at the closing one.
  bool more(char closing, const char* eof, const char* expected) {
    int c = next();
    if (c == closing) {
      ++pos_;
      return false;
    }
    if (c == ',') {
      ++pos_;
      if (next() == closing) fail_here(kTrailingComma);
      return true;
    }
    if (c < 0) fail(eof);
    fail_here(expected);
  }

  // An object key; `on_key` sees it right after it is read, before the colon.
  template <class OnKey>
  void read_key(OnKey&& on_key) {
    int c = next();
    if (c < 0) fail(kEofObject);
    if (c != '"') fail_here(is_ascii_letter(c) ? kExpectedQuote : kKeyMustBeString);
    on_key(read_string());
    c = next();
    if (c < 0) fail(kEofObject);
    if (c != ':') fail_here(kExpectedColon);
    ++pos_;
  }

  // Reads an object, calling `on_member(key)` for each member with the reader at its value.
  template <class OnMember>
  void read_object(OnMember&& on_member) {
    enter();
    if (!closes_at_once('}', kEofObject)) {
      do {
        std::string key;
        read_key([&](std::string k) { key = std::move(k); });
        on_member(key);
      } while (more('}', kEofObject, kExpectedObjectComma));
    }
    leave();
  }

  std::string read_string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail(kEofString);
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        read_escape(out);
      } else if (c < 0x20) {
        fail_here(kControlCharacter);
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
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
    if (negative) ++pos_;
    if (pos_ >= text_.size()) fail(kEofValue);
    if (peek() == '0') {
      ++pos_;
      if (is_digit(peek())) fail_here(kInvalidNumber);
    } else if (is_digit(peek())) {
      skip_digits();
    } else {
      fail_here(kInvalidNumber);
    }
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++pos_;
      require_digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      require_digits();
    }
    std::string literal(text_.substr(start, pos_ - start));
    Number number;
    if (integral) {
      if (literal == "-0") return number;  // zero has no sign as an integer
      const char* first = literal.data();
      const char* last = first + literal.size();
      if (negative && std::from_chars(first, last, number.i).ec == std::errc()) {
        number.kind = Number::signed_integer;
        return number;
      }
      if (!negative && std::from_chars(first, last, number.u).ec == std::errc()) return number;
    }
    // Too large for an integer, or written with a fraction or exponent: a double, unless it
    // overflows (underflow reads as zero).
    number.kind = Number::floating;
    number.f = std::strtod(literal.c_str(), nullptr);
    if (std::isinf(number.f)) fail(kNumberOutOfRange);
    return number;
  }

  // Reads "true", "false" or "null" whose first letter is next.
  void read_literal(std::string_view word) {
    ++pos_;
    for (char expected : word.substr(1)) {
      if (pos_ >= text_.size()) fail(kEofValue);
      if (text_[pos_] != expected) fail_here(kExpectedIdent);
      ++pos_;
    }
  }

  // Reads past any well-formed value.
  void skip_value() {
    int c = next();
    if (c == '{') {
      read_object([this](const std::string&) { skip_value(); });
    } else if (c == '[') {
      enter();
      if (!closes_at_once(']', kEofList)) {
        do skip_value();
        while (more(']', kEofList, kExpectedListComma));
      }
      leave();
    } else {
      describe_scalar();
    }
  }

  // Reads the value at hand and fails with "invalid type: <what was found>, expected <expected>".
  [[noreturn]] void fail_invalid_type(const char* expected) {
    int c = next();
    if (c == '{') fail_here(fmt::format("invalid type: map, expected {}", expected));
    if (c == '[') fail_here(fmt::format("invalid type: sequence, expected {}", expected));
    fail(fmt::format("invalid type: {}, expected {}", describe_scalar(), expected));
  }

  std::size_t offset() const { return pos_; }

 private:
  int peek() const { return pos_ >= text_.size() ? -1 : static_cast<unsigned char>(text_[pos_]); }

  void skip_digits() {
    while (is_digit(peek())) ++pos_;
  }
  void require_digits() {
    if (pos_ >= text_.size()) fail(kEofValue);
    if (!is_digit(peek())) fail_here(kInvalidNumber);
    skip_digits();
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
  }

  void read_escape(std::string& out) {
    if (pos_ >= text_.size()) fail(kEofString);
    char c = text_[pos_++];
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
      for (char expected : {'\\', 'u'}) {
        if (pos_ >= text_.size()) fail(kEofString);
        if (text_[pos_] != expected) fail_here(kHexEscapeEnd);
        ++pos_;
      }
      std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail(kLoneSurrogate);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
  }

  std::uint32_t read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) fail(kEofString);
      char c = text_[pos_];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) fail_here(kInvalidEscape);
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- Typed values ---------------------------------------------------------------------------

void read_value(Reader& reader, std::string& text) {
  if (reader.next() != '"') reader.fail_invalid_type("a string");
  text = reader.read_string();
}

// A text that may be null (or missing): null reads as absent.
void read_value(Reader& reader, std::optional<std::string>& text) {
  if (reader.next() == 'n') {
    reader.read_literal("null");
    text.reset();
    return;
  }
  read_value(reader, text.emplace());
}

template <class Int>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
}

template <class Int>
  requires(std::is_same_v<Int, std::uint8_t> || std::is_same_v<Int, std::uint32_t>)
void read_value(Reader& reader, Int& value) {
  int c = reader.next();
  if (c != '-' && !is_digit(c)) reader.fail_invalid_type(integer_name<Int>());
  Number number = reader.read_number();
  if (number.kind == Number::floating) {
    reader.fail(fmt::format("invalid type: {}, expected {}", number.describe(), integer_name<Int>()));
  }
  if (number.kind == Number::signed_integer || number.u > std::numeric_limits<Int>::max()) {
    reader.fail(fmt::format("invalid value: {}, expected {}", number.describe(), integer_name<Int>()));
  }
  value = static_cast<Int>(number.u);
}

// Reads the object of a record: `on_field(key)` reads the value of a known key and says whether
// it knew it; unknown keys are skipped, a known key given twice is refused.
template <class OnField>
void read_record(Reader& reader, const char* record, std::initializer_list<const char*> keys, OnField&& on_field) {
  if (reader.next() != '{') reader.fail_invalid_type(record);
  std::vector<std::string> seen;
  reader.enter();
  if (!reader.closes_at_once('}', kEofObject)) {
    do {
      std::string key;
      reader.read_key([&](std::string k) {
        for (const auto& earlier : seen) {
          if (earlier == k) reader.fail(fmt::format("duplicate field `{}`", k));
        }
        key = std::move(k);
      });
      if (on_field(key)) {
        seen.push_back(key);
      } else {
        reader.skip_value();
      }
    } while (reader.more('}', kEofObject, kExpectedObjectComma));
  }
  reader.leave();
  // Required keys are reported in the order the file's table lists them.
  for (const char* required : keys) {
    bool found = false;
    for (const auto& key : seen) found = found || key == required;
    if (!found) reader.fail(fmt::format("missing field `{}`", required));
  }
}

StorageLocation read_location(Reader& reader) {
  StorageLocation location;
  read_record(reader, kStorageLocationRecord, {"id", "label", "path", "addedAt"}, [&](const std::string& key) {
    if (key == "id") read_value(reader, location.id);
    else if (key == "label") read_value(reader, location.label);
    else if (key == "path") read_value(reader, location.path);
    else if (key == "volumeName") read_value(reader, location.volume_name);
    else if (key == "addedAt") read_value(reader, location.added_at);
    else return false;
    return true;
  });
  return location;
}

void read_value(Reader& reader, std::vector<StorageLocation>& locations) {
  if (reader.next() != '[') reader.fail_invalid_type("a sequence");
  reader.enter();
  if (!reader.closes_at_once(']', kEofList)) {
    do locations.push_back(read_location(reader));
    while (reader.more(']', kEofList, kExpectedListComma));
  }
  reader.leave();
}

LocationFile read_location_file(Reader& reader) {
  LocationFile file;
  read_record(reader, kLocationFileRecord, {}, [&](const std::string& key) {
    if (key == "version") read_value(reader, file.version);
    else if (key == "scanIntervalHours") read_value(reader, file.scan_interval_hours);
    else if (key == "locations") read_value(reader, file.locations);
    else return false;
    return true;
  });
  return file;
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

// ---- Folders --------------------------------------------------------------------------------

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The top of a disk: the file-system root, or any folder another file system is mounted on (a
// removable volume, a network share, a second disk).
bool is_top_of_disk(const fs::path& canonical) {
  if (canonical == canonical.root_path()) return true;
  struct statx info {};
  if (::statx(AT_FDCWD, canonical.c_str(), 0, STATX_BASIC_STATS, &info) == 0 &&
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) {
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Kernels without the attribute: a mount root lies on another device than its parent.
  struct stat self {};
  struct stat parent {};
  if (::stat(canonical.c_str(), &self) != 0 || ::stat(canonical.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

}  // namespace

tl::expected<LocationFile, std::string> parse_locations(std::string_view text) {
  Reader reader(text);
  try {
    LocationFile file = read_location_file(reader);
    if (reader.next() >= 0) reader.fail_here(kTrailingCharacters);
    return file;
  } catch (const ReadFailure& failure) {
    return tl::make_unexpected(with_position(text, failure));
  }
}

tl::expected<LocationFile, std::string> load_locations(const fs::path& app_data) {
  fs::path file = app_data / kLocationsFileName;
  if (!is_plain_file(file)) return LocationFile{};
  auto text = read_text_file(file);
  if (!text) return tl::make_unexpected(text.error());
  return parse_locations(*text);
}

tl::expected<fs::path, std::string> check_dedicated_placement(const fs::path& folder, const std::optional<fs::path>& home) {
  std::error_code error;
  fs::path canonical = fs::canonical(folder, error);
  if (error) return tl::make_unexpected(platform::os_error_text(error));
  if (is_top_of_disk(canonical)) return tl::make_unexpected(std::string(kChooseDedicatedFolder));
  if (home && !home->empty()) {
    fs::path canonical_home = fs::canonical(*home, error);
    if (!error && is_under(canonical_home, canonical)) return tl::make_unexpected(std::string(kChooseDedicatedFolder));
  }
  return canonical;
}

tl::expected<void, std::string> check_dedicated_folder(const fs::path& folder, const std::optional<fs::path>& home) {
  auto canonical = check_dedicated_placement(folder, home);
  if (!canonical) return tl::make_unexpected(canonical.error());
  return check_folder_writable(*canonical);
}

}  // namespace kv::catalogue
