// Feeds arbitrary bytes, as locations.json in the app data folder, to its strict reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/locations.h"
#include "catalogue/text.h"
#include "scratch_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kvfuzz::ScratchFolder app_data;
  app_data.write(kv::catalogue::kLocationsFileName, data, size);
  auto loaded = kv::catalogue::load_locations(app_data.path());
  if (!loaded && loaded.error().empty()) kvfuzz::invariant_broken("empty error sentence");

  // The file is read as the text it holds: the same answer as reading that text directly.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!kv::catalogue::is_valid_utf8(text)) {
    if (loaded) kvfuzz::invariant_broken("a file that is not UTF-8 was read");
    return 0;
  }
  auto parsed = kv::catalogue::parse_locations(text);
  if (parsed.has_value() != loaded.has_value()) kvfuzz::invariant_broken("the file and its text read differently");
  if (parsed ? !(*parsed == *loaded) : parsed.error() != loaded.error()) {
    kvfuzz::invariant_broken("the file and its text give different answers");
  }
  // Refusals name the place they were met.
  if (!parsed && parsed.error().find(" at line ") == std::string::npos) {
    kvfuzz::invariant_broken("a refusal without its place: " + parsed.error());
  }
  return 0;
}
