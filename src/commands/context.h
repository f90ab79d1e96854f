// What one command body works with: the application's shared state and services, the places of
// this command (each resolved the first time the body asks, then reused), and the build's settings.
//
// The frame makes a fresh Context for every call, on the blocking-pool thread that runs the body; it
// is used by that thread only and lives as long as the call.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/access_roots.h"
#include "catalogue/store.h"
#include "commands/app.h"
#include "commands/reply.h"
#include "platform/places.h"

namespace kv::commands {

struct Context {
  App& app;
  platform::Places places;
  const platform::Settings& settings;
};

// A context for one call against `app`.
inline Context new_context(App& app) { return Context{app, platform::Places(app.place_overrides), app.settings}; }

// Runs `body(root)` with the command's Archive root; the root's error is the answer when it cannot
// be found.
template <typename Body>
Reply on_archive_root(Context& context, Body body) {
  auto root = catalogue::archive_root(context.places);
  if (!root) return error_reply(root.error());
  return body(*root);
}

// Runs `body(roots)` with the read roots of the command's Archive root.
template <typename Body>
Reply on_read_roots(Context& context, Body body) {
  return on_archive_root(context, [&](const catalogue::Root& root) {
    auto roots = catalogue::read_roots(root);
    if (!roots) return error_reply(roots.error());
    return body(*roots);
  });
}

}  // namespace kv::commands
