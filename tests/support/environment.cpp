/*
 * Changes process environment variables through setenv and unsetenv, keeping in saved_ what each
 * held so that the destructor can write it back.
 */
#include "support/environment.h"

#include <cstdlib>

namespace kvtest {
namespace {

void set_or_clear(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

Environment::Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name);
    // try_emplace keeps the first value seen, so a name listed twice still goes back to what it
    // held before.
    saved_.try_emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    set_or_clear(name, value);
  }
}

Environment::~Environment() {
  for (const auto& [name, value] : saved_) set_or_clear(name.c_str(), value ? value->c_str() : nullptr);
}

bool keyring_available() {
  const char* flag = std::getenv("KV_KEYRING_AVAILABLE");
  return flag != nullptr && std::string(flag) == "1";
}

}  // namespace kvtest
