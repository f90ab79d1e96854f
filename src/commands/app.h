// The application handle that command bodies receive: the shared state objects and the platform
// services, one of each for the whole run.
//
// App is not copyable or movable; the shell (or a test, or the command tool) creates one, installs the
// services it wants, and keeps it alive longer than the CommandFrame that runs bodies against it. The
// shared state objects carry their own locks; the services are installed before the first command and
// not replaced afterwards, and each service is safe to call from any thread.
#pragma once

#include <string>

#include "backup/transfer_state.h"
#include "catalogue/access.h"
#include "commands/last_kvxproof.h"
#include "media/shell_thumbnail.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "platform/https_client.h"
#include "platform/opener.h"
#include "platform/places.h"
#include "platform/process_launcher.h"

namespace kv::commands {

struct App {
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shared state, created empty.
  catalogue::ReadAllowList read_allow_list;
  backup::TransferState transfer_state;
  LastKvxproof last_kvxproof;

  // Platform services: the window installs the real ones, tests their doubles.
  platform::Dialogs dialogs;
  platform::Events events;
  // Opens a URL or a file with the desktop's default program; the window installs the real one.
  platform::Opener opener;
  // The user's store of long-lived secrets; the Secret Service unless a test installs its double.
  platform::CredentialStore credential_store = platform::secret_service_store();
  // HTTPS requests to the hosted backend and the update feed; libcurl unless a test installs its own.
  platform::HttpsClient https_client = platform::curl_https_client();

  // The program's version from its configuration, as desktop_device reports it; the shell sets it.
  std::string app_version;
  // The settings the program was built with; the test runner may replace them.
  platform::Settings settings = platform::built_settings();
  // Folders that replace the environment's (tests); empty in the program.
  platform::PlaceOverrides place_overrides;

  // Runs the poster decoders as bounded child processes unless a test installs its double.
  platform::ProcessLauncher process_launcher = platform::bounded_process_launcher();
  // Posters of videos, PDFs and documents for sealing and the poster refresh: the decoders the
  // settings name, run through `process_launcher`. Whoever replaces either rebuilds this.
  media::PosterSource posters = media::shell_poster_source(process_launcher, media::poster_programs(settings));
};

}  // namespace kv::commands
