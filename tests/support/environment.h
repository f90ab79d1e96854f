// Environment variables set (or cleared) for one test and put back as they were when it ends.
//
// The process environment is shared by every thread: create and destroy an Environment only while no
// other thread of the test reads or writes variables.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kvtest {

// True inside tools/with-keyring.sh, which starts a Secret Service daemon for the tests.
bool keyring_available();

class Environment {
 public:
  // Sets each named variable to its value, or clears it where the value is nullptr.
  Environment(std::initializer_list<std::pair<const char*, const char*>> values);
  // Restores every variable this object touched to what it held before.
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;  // name -> earlier value, nullopt when unset
};

}  // namespace kvtest
