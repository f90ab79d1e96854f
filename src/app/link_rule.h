// The rule for links the user activates in a page: which ones leave the window for the desktop's default
// handler (the system browser, the mail program, the phone program). The window itself never navigates
// away from the app's own pages; this rule only decides whether such a link is opened elsewhere.
//
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace kv::app {

// What the web view tells about one navigation that the page started.
struct LinkActivation {
  std::string_view uri;
  bool link_clicked = false;  // a link's activation, not a script's or a form's navigation
  bool user_gesture = false;
  // 0 when no button was involved (a link activated by the keyboard, which the page sees as a click of
  // the primary button), 1 primary, 2 middle, 3 secondary.
  unsigned mouse_button = 0;
  bool ctrl = false, shift = false, alt = false, meta = false;
  bool target_blank = false;  // the link's target is "_blank"
};

// True for a primary-button click on a link whose target is "_blank" or that was made with Ctrl or
// Shift held, with neither Alt nor Meta held, to an "http:", "https:", "mailto:" or "tel:" address.
bool opens_in_default_handler(const LinkActivation& link);

}  // namespace kv::app
