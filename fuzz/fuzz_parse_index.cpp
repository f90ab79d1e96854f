// Feeds arbitrary bytes to the strict reader of index.json. What it accepts must survive the
// load-time repairs and be written back in a form that reads to the same catalogue.
#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "scratch_folder.h"

namespace {

using kv::catalogue::ArchiveIndex;

// A catalogue that is written out must read back unchanged, or the next start loses what it held.
void expect_round_trip(const ArchiveIndex& index, const char* stage) {
  const std::string written = kv::catalogue::serialize_index(index);
  auto again = kv::catalogue::parse_index(written);
  if (!again) kvfuzz::invariant_broken(std::string(stage) + " index.json does not read back: " + again.error());
  if (kv::catalogue::serialize_index(*again) != written) {
    kvfuzz::invariant_broken(std::string(stage) + " index.json reads back to another catalogue");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = kv::catalogue::parse_index_reader(bytes);
  if (!index) {
    if (index.error().empty()) kvfuzz::invariant_broken("empty error sentence");
    return 0;
  }
  // Text that is UTF-8 is read the same way whichever entry point the caller took.
  if (kv::catalogue::is_valid_utf8(bytes)) {
    auto as_text = kv::catalogue::parse_index(bytes);
    if (!as_text || !(*as_text == *index)) kvfuzz::invariant_broken("the text and byte readers disagree");
  }
  expect_round_trip(*index, "a parsed");
  (void)kv::catalogue::to_compact_json(*index);
  kv::catalogue::repair_index(*index);
  expect_round_trip(*index, "a repaired");
  return 0;
}
