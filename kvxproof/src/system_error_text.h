// The system's sentence for a failed call, "<strerror> (os error N)": the same form the rest of
// the program shows, kept here because this library depends on nothing else of ours.
#pragma once

#include <cstring>
#include <string>

namespace kvxproof {

inline std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace kvxproof
