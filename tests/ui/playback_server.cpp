// kv_playback_server: registers each file named on its command line with the local player (started on a
// free port, as test builds may) and prints one player URL per line, then serves until stdin closes or
// it is killed. Test tool only: the browser tests play these URLs.
#include <cstdio>
#include <iostream>
#include <string>

#include "media/playback.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const auto url = kv::media::register_playback(argv[i], 0);
    if (!url) {
      std::fprintf(stderr, "%s\n", url.error().c_str());
      return 1;
    }
    std::printf("%s\n", url->c_str());
  }
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
