#include "platform/file_names.h"

namespace kv::platform {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest start of `text` of at most `limit` bytes that ends at a character boundary. A byte
// sequence that is not UTF-8 (Linux names need not be) is cut where the limit falls once the three
// bytes a character can continue over are passed.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && is_continuation_byte(text[end])) --end;
  if (is_continuation_byte(text[end])) end = limit;
  return text.substr(0, end);
}

}  // namespace

std::string name_within_limit(std::string_view prefix, std::string_view stem, std::string_view suffix) {
  const std::size_t fixed = prefix.size() + suffix.size();
  const std::size_t room = fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0;
  std::string name(prefix);
  name += cut_at_character(stem, room);
  name += suffix;
  return name;
}

std::string derived_file_name(std::string_view prefix, std::string_view name, std::string_view suffix) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  if (prefix.size() + extension.size() + suffix.size() >= kMaxFileNameBytes) {
    return name_within_limit(prefix, name, suffix);
  }
  const std::string kept_end = std::string(extension) + std::string(suffix);
  return name_within_limit(prefix, name.substr(0, name.size() - extension.size()), kept_end);
}

}  // namespace kv::platform
