// Writers of the pretty (index.json) and compact (command result) forms.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "catalogue/record_json.h"
#include "catalogue/record_visit.h"
#include "catalogue/text.h"
#include "platform/memory.h"

namespace kv::catalogue {
namespace {

// How much of a list's records a consuming writer frees before it hands the memory back.
constexpr std::size_t kReturnFreedBytes = 32 * 1024 * 1024;

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      constexpr const char* kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// Appends `text` as a JSON string: the catalogue's escapes, and U+FFFD for each ill-formed UTF-8
// sequence. Plain runs go in one piece and nothing is copied on the way: a catalogue is mostly
// thumbnails, and its answer is written once, straight into its final string.
void append_json_text(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t run_end = plain_json_run_end(text, at);
    out.append(text.substr(at, run_end - at));
    at = run_end;
    // The plain run may have reached the end, where there is no byte left to read.
    if (at == text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    // next_code_point must move `at` past the sequence, since this branch does not advance it
    // itself.
    if (c >= 0x80) {
      append_utf8(out, next_code_point(text, at));
    } else {
      append_escape(out, c);
      ++at;
    }
  }
  out += '"';
}

// Emits JSON tokens; in pretty form every member and element starts a line of its own. With a
// sink, the text goes out in pieces of about kPieceBytes as it is made instead of being held whole.
class JsonOut {
 public:
  JsonOut(bool pretty, std::size_t size_hint) : pretty_(pretty) { out_.reserve(size_hint); }
  JsonOut(bool pretty, const TextSink& sink) : pretty_(pretty), sink_(&sink) { out_.reserve(2 * kPieceBytes); }

  void begin(char bracket) {
    out_ += bracket;
    open_.push_back(false);
  }
  void end(char bracket) {
    bool had_items = open_.back();
    open_.pop_back();
    if (pretty_ && had_items) new_line();
    out_ += bracket;
  }
  // Starts an array element or an object member: separator, line break and indentation.
  void item() {
    if (sink_ != nullptr && out_.size() >= kPieceBytes) flush();
    if (open_.back()) out_ += ',';
    open_.back() = true;
    if (pretty_) new_line();
  }
  void key(const char* name) {
    item();
    append_json_text(out_, name);
    out_ += pretty_ ? ": " : ":";
  }
  void raw(std::string_view text) { out_ += text; }
  void text(std::string_view text) { append_json_text(out_, text); }
  std::string take() { return std::move(out_); }
  // Hands the rest of the text to the sink; false when the sink refused any piece.
  bool finish() {
    flush();
    return !refused_;
  }

 private:
  void flush() {
    // After a refusal the text is dropped: the writer has given up on it.
    if (!refused_ && !(*sink_)(out_)) refused_ = true;
    out_.clear();
  }
  void new_line() {
    out_ += '\n';
    out_.append(open_.size() * 2, ' ');
  }

  static constexpr std::size_t kPieceBytes = 1024 * 1024;

  bool pretty_;
  std::vector<bool> open_;  // one per open container: has it had an item yet?
  std::string out_;
  const TextSink* sink_ = nullptr;
  bool refused_ = false;
};

// Declared early because records and values write each other recursively.
template <class R>
void write_record(JsonOut& out, const R& record);

void write_value(JsonOut& out, const std::string& text) { out.text(text); }
// A bool is also std::integral; this exact non-template overload wins over the template below,
// which would treat it as a number.
void write_value(JsonOut& out, bool flag) { out.raw(flag ? "true" : "false"); }
void write_value(JsonOut& out, double seconds) { out.raw(format_duration(seconds)); }
template <std::integral Int>
void write_value(JsonOut& out, Int number) {
  // A 64-bit integer needs at most 20 characters, sign included, so to_chars has room and its
  // error code is not tested.
  std::array<char, 24> digits{};
  auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  out.raw(std::string_view(digits.data(), result.ptr - digits.data()));
}
template <class R>
  requires(record_name<R> != nullptr)
void write_value(JsonOut& out, const R& record) {
  write_record(out, record);
}
template <class T>
void write_value(JsonOut& out, const std::vector<T>& items) {
  out.begin('[');
  for (const auto& element : items) {
    out.item();
    write_value(out, element);
  }
  out.end(']');
}

struct MemberWriter {
  JsonOut& out;

  // Sorts members by shape at compile time: optionals first, then containers, then plain values. A
  // std::string also has empty() and begin(), so it is excluded by name and written even when
  // empty.
  template <class T>
  void operator()(const char* key, const T& member, FieldRule rule) {
    if constexpr (requires { member.has_value(); }) {
      if (member) {
        out.key(key);
        write_value(out, *member);
      } else if (rule == FieldRule::null_when_absent) {
        // Under any other rule an absent optional leaves out its key as well.
        out.key(key);
        out.raw("null");
      }
    } else if constexpr (requires { member.empty(); member.begin(); } && !std::is_same_v<T, std::string>) {
      if (rule == FieldRule::when_not_empty && member.empty()) return;
      out.key(key);
      write_value(out, member);
    } else {
      out.key(key);
      write_value(out, member);
    }
  }
};

// The order in which visit_fields passes the members is the key order of the output.
template <class R>
void write_record(JsonOut& out, const R& record) {
  out.begin('{');
  MemberWriter writer{out};
  visit_fields(writer, record);
  out.end('}');
}

// Room for the text of `value`: its long strings (the thumbnails) plus a generous allowance per
// record, so the answer's string is allocated once.
template <class T>
std::size_t size_hint(const T&) {
  return 1024;
}
// Only a reservation, so a low guess costs a reallocation and never cuts text. One asset without a
// thumbnail gives 64 + 2048 = 2112 bytes.
std::size_t size_hint(const std::vector<Asset>& assets) {
  std::size_t size = 64;
  for (const Asset& asset : assets) size += 2048 + (asset.thumbnail_data_url ? asset.thumbnail_data_url->size() : 0);
  return size;
}
std::size_t size_hint(const ArchiveIndex& index) {
  return size_hint(index.assets) +
         2048 * (index.libraries.size() + index.collections.size() + index.archives.size());
}

template <class T>
std::string compact(const T& value) {
  JsonOut out(false, size_hint(value));
  write_value(out, value);
  return out.take();
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_text(out, text);
  return out;
}

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds)) return "null";
  // signbit also sees negative zero, which a comparison with 0 would miss; it comes out as "-0.0".
  std::string sign = std::signbit(seconds) ? "-" : "";
  double magnitude = std::fabs(seconds);
  if (magnitude == 0) return sign + "0.0";

  // Shortest round-trip digits in scientific form, "d.ddde±XX", split into digits and exponent.
  std::array<char, 64> buffer{};
  // 1234.5 gives "1.2345e+03", that is, digits "12345" and exponent 3.
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::scientific);
  std::string_view scientific(buffer.data(), result.ptr - buffer.data());
  auto e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  // atoi needs a terminated string, hence the copy; it accepts the sign and padding, so "+03"
  // reads as 3.
  int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());

  // The lower bound is included and the upper one is not: 1e-5 becomes "0.00001", while 1e16
  // already takes the exponent form.
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    std::string plain;
    if (exponent >= 0) {
      auto whole_digits = static_cast<std::size_t>(exponent) + 1;
      // Too few digits to reach the decimal point: 1500 has digits "15" and exponent 3, so two
      // zeros fill the four whole places and ".0" follows, giving "1500.0".
      if (digits.size() <= whole_digits) {
        plain = digits + std::string(whole_digits - digits.size(), '0') + ".0";
      } else {
        // With digits "12345" and four whole places the point falls after the fourth, giving
        // "1234.5".
        plain = digits.substr(0, whole_digits) + "." + digits.substr(whole_digits);
      }
    } else {
      // 0.00125 has digits "125" and exponent -3, so two zeros go between the point and the
      // digits.
      plain = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return sign + plain;
  }
  // The exponent is rebuilt from the number, which drops the padding of to_chars: "2.5e-07"
  // becomes "2.5e-7". A single digit gets no point, as in "1e+16".
  std::string text = sign + digits.substr(0, 1);
  if (digits.size() > 1) text += "." + digits.substr(1);
  text += exponent < 0 ? "e-" : "e+";
  text += std::to_string(std::abs(exponent));
  return text;
}

std::string shortest_float_text(double value) {
  std::string text = format_duration(value);
  // Erases just the character after the "e"; negative exponents and plain forms contain no "e+"
  // and pass unchanged.
  if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  return text;
}

std::string serialize_index(const ArchiveIndex& index) {
  JsonOut out(true, size_hint(index));
  write_record(out, index);
  return out.take();
}

bool serialize_index(const ArchiveIndex& index, const TextSink& sink) {
  JsonOut out(true, sink);
  write_record(out, index);
  return out.finish();
}

std::string to_compact_json(std::vector<Asset>&& assets) {
  // Room for the whole text from the start: grown by doubling, it would for a while need room for
  // its old and new copies.
  JsonOut out(false, size_hint(assets));
  std::size_t freed = 0;
  out.begin('[');
  for (Asset& asset : assets) {
    out.item();
    write_record(out, asset);
    freed += asset.thumbnail_data_url ? asset.thumbnail_data_url->size() : 0;
    asset = Asset{};
    if (freed >= kReturnFreedBytes) {
      platform::return_freed_memory();
      freed = 0;
    }
  }
  out.end(']');
  return out.take();
}

std::string to_compact_json(const ArchiveIndex& index) { return compact(index); }
std::string to_compact_json(const Library& library) { return compact(library); }
std::string to_compact_json(const Collection& collection) { return compact(collection); }
std::string to_compact_json(const Archive& archive) { return compact(archive); }
std::string to_compact_json(const Asset& asset) { return compact(asset); }
std::string to_compact_json(const MetaField& field) { return compact(field); }
std::string to_compact_json(const LastScan& scan) { return compact(scan); }
// Picks the size_hint overload that counts thumbnails, whereas a list of fields falls back to the
// flat 1024 bytes.
std::string to_compact_json(const std::vector<Asset>& assets) { return compact(assets); }
std::string to_compact_json(const std::vector<MetaField>& fields) { return compact(fields); }

}  // namespace kv::catalogue
