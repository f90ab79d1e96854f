/*
 * Applies its refusals in turn, by origin, button and modifier keys, and compares the address with
 * the handed-out schemes last.
 */
#include "app/link_rule.h"

#include <array>
#include <cctype>

namespace kv::app {
namespace {

constexpr std::array<std::string_view, 4> kHandedOutSchemes = {"http:", "https:", "mailto:", "tel:"};

// Schemes are case-insensitive; the web view normally hands them over in lower case already.
bool has_scheme(std::string_view uri, std::string_view scheme) {
  if (uri.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // Only the address is lowered, so kHandedOutSchemes must stay in lower case. The colon keeps
    // "httpx:" from matching "http:".
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

bool opens_in_default_handler(const LinkActivation& link) {
  if (!link.link_clicked || !link.user_gesture) return false;
  if (link.mouse_button > 1) return false;
  if (link.alt || link.meta) return false;
  // A plain click on an ordinary link stops here.
  if (!link.target_blank && !link.ctrl && !link.shift) return false;
  for (std::string_view scheme : kHandedOutSchemes) {
    if (has_scheme(link.uri, scheme)) return true;
  }
  return false;
}

}  // namespace kv::app
