/*
 * Keeps the handlers in an ordered map whose transparent comparison finds a string_view without
 * building a string.
 */
#include "commands/command_table.h"

namespace kv::commands {

void CommandTable::add_handler(std::string name, Handler handler) {
  // Checked first because emplace would silently keep the earlier handler and drop the new one.
  if (handlers_.contains(name)) throw std::logic_error("command registered twice: " + name);
  handlers_.emplace(std::move(name), std::move(handler));
}

const Handler* CommandTable::find(std::string_view name) const {
  auto found = handlers_.find(name);
  return found == handlers_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  names.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

}  // namespace kv::commands
