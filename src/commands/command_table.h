// The command table: every command name the pages may call, each tied to its handler.
//
// A handler decodes the page's arguments and runs the command's body; the frame calls it on a
// blocking-pool thread. Command groups add their commands in src/commands/<group>_commands.cpp
// through `register_<group>_commands(CommandTable&)`, called from build_command_table():
//
//   table.add("create_collection", {"name", "libraryId"},
//             [](Context& context, std::string name, std::optional<std::string> library_id) -> Reply { ... });
//
// A table is filled once before the frame starts and only read afterwards, from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/context.h"
#include "commands/args.h"
#include "commands/reply.h"

namespace kv::commands {

// Decodes `args` for `command` and runs the body; returns the body's reply or the argument failure.
using Handler = std::function<Reply(Context& context, const Json& args, std::string_view command)>;

namespace detail {

template <typename F>
struct BodyTraits : BodyTraits<decltype(&F::operator())> {};
template <typename R, typename... P>
struct BodyTraits<R (*)(Context&, P...)> {
  using Params = std::tuple<std::decay_t<P>...>;
};
template <typename R, typename C, typename... P>
struct BodyTraits<R (C::*)(Context&, P...) const> : BodyTraits<R (*)(Context&, P...)> {};

// Decodes each parameter in order, stopping at the first failure, then calls the body.
template <typename Body, typename... P, std::size_t... I>
Reply decode_and_call(const Body& body, Context& context, const Json& args, std::string_view command,
                      const std::array<std::string, sizeof...(P)>& keys, std::tuple<P...>*,
                      std::index_sequence<I...>) {
  std::tuple<std::optional<P>...> values;
  std::string failure;
  [[maybe_unused]] const auto decode_one = [&](auto index) {
    using Value = std::tuple_element_t<decltype(index)::value, std::tuple<P...>>;
    auto value = decode_arg<Value>(command, args, keys[decltype(index)::value]);
    if (!value) {
      failure = std::move(value.error());
      return false;
    }
    std::get<decltype(index)::value>(values).emplace(std::move(*value));
    return true;
  };
  if (!(decode_one(std::integral_constant<std::size_t, I>{}) && ...)) return tl::make_unexpected(std::move(failure));
  return body(context, std::move(*std::get<I>(values))...);
}

}  // namespace detail

class CommandTable {
 public:
  // Adds a handler that reads its arguments itself. Adding a name twice throws std::logic_error.
  void add_handler(std::string name, Handler handler);

  // Adds a command whose body is `Reply body(Context&, P1, P2, ...)`: parameter i is decoded from the
  // member keys[i] by decode_arg<Pi> (std::optional<T> for an optional argument), in order; the first
  // failure answers the argument failure text and the body does not run.
  template <std::size_t N, typename Body>
  void add(std::string name, const char* const (&keys)[N], Body body) {
    add_decoded<N>(std::move(name), keys, std::move(body));
  }

  // Adds a command without arguments: `Reply body(Context&)`.
  template <typename Body>
  void add(std::string name, Body body) {
    add_decoded<0>(std::move(name), nullptr, std::move(body));
  }

  // The handler of exactly `name` (case and every character count); nullptr when there is none.
  const Handler* find(std::string_view name) const;

  // Every name, in byte order.
  std::vector<std::string> names() const;

 private:
  template <std::size_t N, typename Body>
  void add_decoded(std::string name, const char* const* keys, Body body) {
    using Params = typename detail::BodyTraits<Body>::Params;
    static_assert(std::tuple_size_v<Params> == N, "one key per body parameter after Context&");
    std::array<std::string, N> key_texts;
    for (std::size_t i = 0; i < N; ++i) key_texts[i] = keys[i];
    add_handler(std::move(name), [key_texts = std::move(key_texts), body = std::move(body)](
                                     Context& context, const Json& args, std::string_view command) -> Reply {
      return detail::decode_and_call(body, context, args, command, key_texts, static_cast<Params*>(nullptr),
                                     std::make_index_sequence<N>{});
    });
  }

  std::map<std::string, Handler, std::less<>> handlers_;
};

// The table of every command the program offers.
CommandTable build_command_table();

}  // namespace kv::commands
