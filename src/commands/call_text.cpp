#include "commands/call_text.h"

#include <string>
#include <vector>

namespace kv::commands {
namespace {

constexpr const char* kBytesArgument = "bytes";
constexpr const char* kArgsMember = "args";

// Builds the tree as nlohmann's own reader does, but gathers the numbers of the "bytes" argument
// straight into bytes. An element that is not a byte hands what was gathered back as numbers.
class CallReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  CallReader(Json& result, ArgsPlace place) : tree_(result, false), place_(place) {}

  bool null() { return give_back() && tree_.null(); }
  bool boolean(bool value) { return give_back() && tree_.boolean(value); }
  bool number_integer(number_integer_t value) { return give_back() && tree_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) {
    if (gathering_ && value <= 255) {
      bytes_.push_back(static_cast<std::uint8_t>(value));
      return true;
    }
    return give_back() && tree_.number_unsigned(value);
  }
  bool number_float(number_float_t value, const string_t& text) { return give_back() && tree_.number_float(value, text); }
  bool string(string_t& value) { return give_back() && tree_.string(value); }
  bool binary(binary_t& value) { return give_back() && tree_.binary(value); }
  bool start_object(std::size_t size) {
    if (!give_back()) return false;
    open(true);
    return tree_.start_object(size);
  }
  bool key(string_t& name) {
    keys_.back() = name;
    return tree_.key(name);
  }
  bool end_object() {
    keys_.pop_back();
    return tree_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!give_back()) return false;
    if (at_bytes_argument()) {
      gathering_ = true;
      bytes_ = binary_t();
      return true;
    }
    open(false);
    return tree_.start_array(size);
  }
  bool end_array() {
    if (gathering_) {
      gathering_ = false;
      return tree_.binary(bytes_);
    }
    keys_.pop_back();
    return tree_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  void open(bool object) { keys_.push_back(object ? std::string() : std::string("\0", 1)); }

  // The next value is the array of the arguments' "bytes" member.
  bool at_bytes_argument() const {
    const std::size_t depth = place_ == ArgsPlace::whole_text ? 1 : 2;
    if (keys_.size() != depth || keys_.back() != kBytesArgument) return false;
    return depth == 1 || keys_.front() == kArgsMember;
  }

  // An element that is not a byte: what was gathered goes into the tree as the array it was.
  bool give_back() {
    if (!gathering_) return true;
    gathering_ = false;
    open(false);
    if (!tree_.start_array(bytes_.size())) return false;
    for (std::uint8_t byte : bytes_) {
      if (!tree_.number_unsigned(byte)) return false;
    }
    bytes_ = binary_t();
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> tree_;
  ArgsPlace place_;
  std::vector<std::string> keys_;  // per open container: the last key of an object, "\0" for an array
  bool gathering_ = false;
  binary_t bytes_;
};

}  // namespace

Json parse_call_text(std::string_view text, ArgsPlace place) {
  Json result;
  CallReader reader(result, place);
  if (!Json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false)) return Json(Json::value_t::discarded);
  return result;
}

}  // namespace kv::commands
