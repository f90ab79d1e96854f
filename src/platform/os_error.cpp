/*
 * Turns errno values and error codes into one line of text that keeps the number.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace kv::platform {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string os_error_text(const std::error_code& error) {
  // Other categories number their errors differently, so strerror would describe the wrong
  // failure.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace kv::platform
