// The system's own sentence for a failed call, as the pages see it: "<strerror> (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace kv::platform {

// "No such file or directory (os error 2)" for errno 2.
std::string os_error_text(int error_number);
// os_error_text of errno as it stands now.
std::string last_os_error_text();
// The same form for a std::error_code from <filesystem>.
std::string os_error_text(const std::error_code& error);

}  // namespace kv::platform
