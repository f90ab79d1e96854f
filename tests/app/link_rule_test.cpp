// Which link activations leave the window for the desktop's default handler.
#include <gtest/gtest.h>

#include <string>

#include "app/link_rule.h"

namespace {

using kv::app::LinkActivation;
using kv::app::opens_in_default_handler;

// A primary-button click by the user on a link to `uri`, with nothing held and no target.
LinkActivation click(std::string_view uri) {
  // The modifiers and target_blank keep their defaults. The "plain click" row depends on this,
  // since it expects a link with none of them set to stay in the window.
  LinkActivation link;
  link.uri = uri;
  link.link_clicked = true;
  link.user_gesture = true;
  // Button 1 is the primary one. The table also uses 0 for the keyboard, 2 for the middle button
  // and 3 for the secondary one.
  link.mouse_button = 1;
  return link;
}

// The link is taken by value, so the change touches only a copy. Each row thus starts from a fresh
// click and differs from it only by what its lambda sets.
template <typename Change>
LinkActivation with(LinkActivation link, Change change) {
  change(link);
  return link;
}

// Every refused row breaks one condition and meets the others, so a failing row points at the
// condition that was lost. The middle button row, for example, sets target_blank, which would open
// the link with button 1. Keep to this when adding rows, or a refusal may pass for another reason.
TEST(LinkRule, OpensOnlyPrimaryClicksMeantForANewWindowToTheFourSchemes) {
  const auto blank = [](LinkActivation& l) { l.target_blank = true; };
  const auto ctrl = [](LinkActivation& l) { l.ctrl = true; };
  const auto shift = [](LinkActivation& l) { l.shift = true; };
  // Schemes are compared whole and without regard to case: "HTTPS" opens, while "httpx" does not,
  // although it begins with "http".
  const struct {
    const char* name;
    LinkActivation link;
    bool opens;
  } cases[] = {
      {"target _blank", with(click("https://maker.invalid/download/mac"), blank), true},
      {"ctrl", with(click("https://maker.invalid/"), ctrl), true},
      {"shift", with(click("http://maker.invalid/"), shift), true},
      {"mailto", with(click("mailto:help@maker.invalid"), blank), true},
      {"tel", with(click("tel:+15550100"), ctrl), true},
      {"scheme in capitals", with(click("HTTPS://maker.invalid/"), blank), true},
      {"keyboard activation", with(click("https://maker.invalid/"), [](LinkActivation& l) { l.mouse_button = 0; l.target_blank = true; }), true},
      {"ctrl and shift", with(click("https://maker.invalid/"), [](LinkActivation& l) { l.ctrl = l.shift = true; }), true},

      {"plain click", click("https://maker.invalid/"), false},
      {"middle button", with(click("https://maker.invalid/"), [](LinkActivation& l) { l.mouse_button = 2; l.target_blank = true; }), false},
      {"secondary button", with(click("https://maker.invalid/"), [](LinkActivation& l) { l.mouse_button = 3; l.ctrl = true; }), false},
      {"alt with _blank", with(click("https://maker.invalid/"), [](LinkActivation& l) { l.alt = true; l.target_blank = true; }), false},
      {"meta with ctrl", with(click("https://maker.invalid/"), [](LinkActivation& l) { l.meta = true; l.ctrl = true; }), false},
      {"alt with shift", with(click("https://maker.invalid/"), [](LinkActivation& l) { l.alt = true; l.shift = true; }), false},
      {"ftp", with(click("ftp://maker.invalid/"), blank), false},
      {"file", with(click("file:///etc/passwd"), ctrl), false},
      {"javascript", with(click("javascript:alert(1)"), blank), false},
      {"scheme prefix only", with(click("httpx://maker.invalid/"), blank), false},
      {"no user gesture", with(click("https://maker.invalid/"), [](LinkActivation& l) { l.user_gesture = false; l.target_blank = true; }), false},
      {"not a link", with(click("https://maker.invalid/"), [](LinkActivation& l) { l.link_clicked = false; l.target_blank = true; }), false},
  };
  // The row's name is printed on failure because many rows share the same address.
  for (const auto& c : cases) {
    EXPECT_EQ(opens_in_default_handler(c.link), c.opens) << c.name;
  }
}

}  // namespace
