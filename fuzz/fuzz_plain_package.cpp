// Feeds arbitrary bytes, as a received plain package file, to the check of an original against it:
// the Zip reader, its entries and the JSON records inside them.
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/access.h"
#include "vault/inner_package.h"
#include "vault/verify.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;

struct Place {
  kvfuzz::ScratchFolder folder;
  fs::path original;
  std::vector<fs::path> roots;
  Place() {
    const std::string media = "the original media";
    original = folder.write("original.jpg", reinterpret_cast<const std::uint8_t*>(media.data()), media.size());
    roots = {fs::canonical(folder.path())};
  }
};

void expect_text(const kvxproof::Json& check, const char* key) {
  auto found = check.find(key);
  if (found == check.end() || !found->is_string()) kvfuzz::invariant_broken(std::string("no text ") + key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Place place;
  const fs::path package = place.folder.write("received.kvw", data, size);
  kv::catalogue::ReadAllowList allow;
  auto check = kv::vault::verify_proof_package(allow, place.roots, package, place.original);
  if (!check) {
    if (check.error().empty()) kvfuzz::invariant_broken("empty error sentence");
    return 0;
  }
  // The pages read these members of every answer.
  if (!check->is_object() || !check->contains("match") || !(*check)["match"].is_boolean()) {
    kvfuzz::invariant_broken("the answer has no match flag");
  }
  for (const char* key : {"actual", "expected", "filename", "note", "sealStatus", "sealedAt"}) expect_text(*check, key);
  (void)check->dump();

  // The receipt is not part of the check, but the same reader serves it.
  const kv::vault::ByteView zip(data, size);
  auto receipt = kv::vault::read_package_json(zip, kv::vault::kReceiptEntry);
  if (!receipt && receipt.error().empty()) kvfuzz::invariant_broken("empty error sentence for the receipt");
  return 0;
}
