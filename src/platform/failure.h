// The failed side of a result carrying the user's sentence, from any text-like value.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kv {

template <typename T>
tl::unexpected<std::string> fail(T&& text) {
  return tl::make_unexpected(std::string(std::forward<T>(text)));
}

}  // namespace kv
