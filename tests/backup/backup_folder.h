// Hand-made backup folders for the tests: files written under a temporary folder and a receipt that
// lists them with their digests, so each test can then break exactly one thing.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvxproof/crypto.h"
#include "support/temp_dir.h"

namespace kvtest {

// A receipt item as a test lists it.
struct Listed {
  std::string path;
  std::string sha256;
};

// The receipt text of a backup listing `items`.
inline std::string receipt_text(const std::vector<Listed>& items, const std::string& kind = "kestrelvault-archive-backup") {
  nlohmann::ordered_json receipt;
  receipt["collectionName"] = nullptr;
  receipt["createdAt"] = "2024-05-01T09:03:07.045Z";
  receipt["files"] = nlohmann::ordered_json::array();
  for (const auto& item : items) receipt["files"].push_back({{"path", item.path}, {"sha256", item.sha256}});
  receipt["kind"] = kind;
  receipt["version"] = 1;
  return receipt.dump(2);
}

class HandMadeBackup {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes `bytes` at `name` and lists it with its digest.
  HandMadeBackup& add(const std::string& name, const std::string& bytes) {
    write_file(path() / name, bytes);
    items_.push_back({name, kvxproof::sha256_hex(bytes)});
    return *this;
  }
  // Lists `name` with `sha256` without writing anything.
  HandMadeBackup& list(const std::string& name, const std::string& sha256) {
    items_.push_back({name, sha256});
    return *this;
  }
  // A sparse file of `size` zero bytes at `name`, listed with a digest it does not have (so that a
  // file within its limit fails the digest check, and one above it the size check).
  HandMadeBackup& add_sparse(const std::string& name, off_t size) {
    std::string on_disk = name;  // a listed '\\' separates folders, as '/' does
    for (char& c : on_disk) c = c == '\\' ? '/' : c;
    const auto file = path() / on_disk;
    std::filesystem::create_directories(file.parent_path());
    write_file(file, "");
    EXPECT_EQ(::truncate(file.c_str(), size), 0);
    items_.push_back({name, std::string(64, '0')});
    return *this;
  }
  // Writes receipt.json for what was added.
  HandMadeBackup& seal() {
    write_file(path() / "receipt.json", receipt_text(items_));
    return *this;
  }

 private:
  TempDir dir_;
  std::vector<Listed> items_;
};

}  // namespace kvtest
