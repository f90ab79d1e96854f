// Fresh record identifiers.
#pragma once

#include <string>

namespace kv::platform {

// A random UUID version 4 in hyphenated lower-case form ("3f0c...-4...-[89ab]...").
std::string new_uuid_v4();

}  // namespace kv::platform
