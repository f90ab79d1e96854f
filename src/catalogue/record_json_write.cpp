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

namespace kv::catalogue {
namespace {

// Emits JSON tokens; in pretty form every member and element starts a line of its own.
class JsonOut {
 public:
  explicit JsonOut(bool pretty) : pretty_(pretty) {}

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
    if (open_.back()) out_ += ',';
    open_.back() = true;
    if (pretty_) new_line();
  }
  void key(const char* name) {
    item();
    out_ += json_string(name);
    out_ += pretty_ ? ": " : ":";
  }
  void raw(std::string_view text) { out_ += text; }
  std::string take() { return std::move(out_); }

 private:
  void new_line() {
    out_ += '\n';
    out_.append(open_.size() * 2, ' ');
  }

  bool pretty_;
  std::vector<bool> open_;  // one per open container: has it had an item yet?
  std::string out_;
};

template <class R>
void write_record(JsonOut& out, const R& record);

void write_value(JsonOut& out, const std::string& text) { out.raw(json_string(text)); }
void write_value(JsonOut& out, bool flag) { out.raw(flag ? "true" : "false"); }
void write_value(JsonOut& out, double seconds) { out.raw(format_duration(seconds)); }
template <std::integral Int>
void write_value(JsonOut& out, Int number) {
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

  template <class T>
  void operator()(const char* key, const T& member, FieldRule rule) {
    if constexpr (requires { member.has_value(); }) {
      if (member) {
        out.key(key);
        write_value(out, *member);
      } else if (rule == FieldRule::null_when_absent) {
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

template <class R>
void write_record(JsonOut& out, const R& record) {
  out.begin('{');
  MemberWriter writer{out};
  visit_fields(writer, record);
  out.end('}');
}

template <class T>
std::string compact(const T& value) {
  JsonOut out(false);
  write_value(out, value);
  return out.take();
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  kvxproof::append_json_string(out, valid);
  return out;
}

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds)) return "null";
  std::string sign = std::signbit(seconds) ? "-" : "";
  double magnitude = std::fabs(seconds);
  if (magnitude == 0) return sign + "0.0";

  // Shortest round-trip digits in scientific form, "d.ddde±XX", split into digits and exponent.
  std::array<char, 64> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::scientific);
  std::string_view scientific(buffer.data(), result.ptr - buffer.data());
  auto e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());

  if (magnitude >= 1e-5 && magnitude < 1e16) {
    std::string plain;
    if (exponent >= 0) {
      auto whole_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole_digits) {
        plain = digits + std::string(whole_digits - digits.size(), '0') + ".0";
      } else {
        plain = digits.substr(0, whole_digits) + "." + digits.substr(whole_digits);
      }
    } else {
      plain = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return sign + plain;
  }
  std::string text = sign + digits.substr(0, 1);
  if (digits.size() > 1) text += "." + digits.substr(1);
  text += exponent < 0 ? "e-" : "e+";
  text += std::to_string(std::abs(exponent));
  return text;
}

std::string serialize_index(const ArchiveIndex& index) {
  JsonOut out(true);
  write_record(out, index);
  return out.take();
}

std::string to_compact_json(const ArchiveIndex& index) { return compact(index); }
std::string to_compact_json(const Library& library) { return compact(library); }
std::string to_compact_json(const Collection& collection) { return compact(collection); }
std::string to_compact_json(const Archive& archive) { return compact(archive); }
std::string to_compact_json(const Asset& asset) { return compact(asset); }
std::string to_compact_json(const MetaField& field) { return compact(field); }
std::string to_compact_json(const LastScan& scan) { return compact(scan); }
std::string to_compact_json(const std::vector<Asset>& assets) { return compact(assets); }
std::string to_compact_json(const std::vector<MetaField>& fields) { return compact(fields); }

}  // namespace kv::catalogue
