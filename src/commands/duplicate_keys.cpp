#include "commands/duplicate_keys.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/args.h"

namespace kv::commands {
namespace {

using nlohmann::json;

// Walks the parse events, keeping the keys seen in every open object, and notes the first key that
// repeats inside the argument object: the whole text, or the object under `member` at the top.
class RepeatFinder : public nlohmann::json_sax<json> {
 public:
  explicit RepeatFinder(std::string_view member) : member_(member) {}

  std::optional<RepeatedKey> found;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool key(string_t& key) override {
    Level& level = open_.back();
    level.key = key;
    const bool repeated = !level.keys.insert(key).second;
    const std::size_t args_level = member_.empty() ? 0 : 1;  // index in open_ of the argument object
    const bool in_args = member_.empty() || (open_.size() > 1 && open_.front().key == member_);
    if (repeated && in_args && !found && open_.size() > args_level) {
      found = RepeatedKey{open_[args_level].key, key};
    }
    return true;
  }

 private:
  struct Level {
    std::set<std::string> keys;
    std::string key;  // the key whose value is being read, for an object
  };

  bool open() {
    open_.push_back(Level{});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::string member_;
  std::vector<Level> open_;
};

}  // namespace

std::optional<RepeatedKey> find_repeated_argument_key(std::string_view text) { return find_repeated_argument_key(text, ""); }

std::optional<RepeatedKey> find_repeated_argument_key(std::string_view text, std::string_view member) {
  RepeatFinder finder(member);
  (void)json::sax_parse(text, &finder, json::input_format_t::json, false);
  return finder.found;
}

std::string repeated_key_text(std::string_view command, const RepeatedKey& repeated) {
  return invalid_args_text(repeated.argument, command, "duplicate field `" + repeated.key + "`");
}

}  // namespace kv::commands
