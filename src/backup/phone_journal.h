// The journal of a phone import: which package folders the import made that index.json does not
// name yet. The import seals many files before it records them with one write of index.json, so a
// kill in between leaves whole packages that no record names; the journal lets the next import
// account for every one of them, adopting it or removing it.
//
// Each import keeps its journal in a folder "phone-imports/<uuid>" of the app data folder, held
// (flock) while the import lives. For each package, before its folder is made, "<n>.<id>.planned"
// holds the Archive's id; once the package is whole, "<n>.<id>.sealed" holds the record that is to
// name it (in index.json's form); both go once index.json names the package or the folder is gone.
// <n> numbers the packages in the order they were sealed. Every file is flushed before the step it
// announces. A journal whose import is gone (no hold on its folder) is abandoned and is handed, whole,
// to one later import. Thread-safety: one PhoneJournal per import; the free function may run on any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/records.h"
#include "platform/files.h"

namespace kv::backup {

inline constexpr const char* kPhoneJournalFolder = "phone-imports";

// One package of a journal: planned in the Archive `archive_id`, and with its record once sealed.
struct JournalEntry {
  std::string id;
  std::string archive_id;
  std::optional<catalogue::Asset> record;
};

class PhoneJournal {
 public:
  // A new journal, held, in `app_data`/phone-imports; the system's text when it cannot be made.
  static tl::expected<PhoneJournal, std::string> create(const std::filesystem::path& app_data);
  PhoneJournal(PhoneJournal&& other) noexcept
      : parent_(std::move(other.parent_)),
        name_(std::exchange(other.name_, {})),
        hold_(std::move(other.hold_)),
        next_(other.next_),
        kept_(other.kept_),
        numbers_(std::move(other.numbers_)) {}
  PhoneJournal(const PhoneJournal&) = delete;
  PhoneJournal& operator=(const PhoneJournal&) = delete;
  // Removes the journal's folder with what is left in it (unless kept): the import accounted for every
  // package.
  ~PhoneJournal();

  // Notes, before its folder is made, that the package `id` is about to be sealed into `archive_id`.
  tl::expected<void, std::string> planned(const std::string& id, const std::string& archive_id);
  // Notes the record of the whole package `record.id`.
  tl::expected<void, std::string> sealed(const catalogue::Asset& record);
  // Forgets the package `id`: index.json names it, or its folder was removed.
  void settled(const std::string& id);
  // Leaves the journal in place when it goes, for the next import to settle: this one could not tell
  // whether index.json names some of its packages.
  void keep() { kept_ = true; }

 private:
  PhoneJournal(std::filesystem::path parent, std::string name, platform::FileHandle hold)
      : parent_(std::move(parent)), name_(std::move(name)), hold_(std::move(hold)) {}
  platform::Beneath file(const std::string& id, const char* kind) const;

  std::filesystem::path parent_;
  std::string name_;  // empty once moved from
  platform::FileHandle hold_;  // the folder's flock, released after the removal
  std::uint64_t next_ = 1;
  bool kept_ = false;
  std::unordered_map<std::string, std::uint64_t> numbers_;  // package id -> its <n>
};

// Hands the entries of each abandoned journal in `app_data`, in the order they were written, to
// `settle`, holding that journal meanwhile, and removes the journal when `settle` returns true. A
// file of a journal that cannot be read as written is left out. The number of journals removed.
std::size_t settle_abandoned_journals(const std::filesystem::path& app_data,
                                      const std::function<bool(const std::vector<JournalEntry>&)>& settle);

}  // namespace kv::backup
