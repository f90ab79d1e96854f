/*
 * Records each package's progress as small files whose names carry a number, the package id and
 * the stage reached, so a later run can rebuild the list from a folder listing. For each id the
 * calls go planned, sealed, settled, and all three find their files through the number that
 * planned hands out. On the reading side, settle_abandoned_journals joins the files of one number
 * into one entry and passes the entries to its callback while it holds the folder.
 */
#include "backup/phone_journal.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "platform/folder_hold.h"
#include "platform/uuid.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using platform::Beneath;

constexpr const char* kPlanned = "planned";
constexpr const char* kSealed = "sealed";

// Number 7 gives "000007.<id>.planned". The padding is not what keeps the order, since
// read_entries sorts by the parsed number.
std::string entry_name(std::uint64_t number, const std::string& id, const char* kind) {
  return fmt::format("{:06}.{}.{}", number, id, kind);
}

// "<n>.<id>.<kind>" taken apart; nothing for any other name.
struct EntryName {
  std::uint64_t number = 0;
  std::string id;
  std::string kind;
};

std::optional<EntryName> parse_entry_name(std::string_view name) {
  const std::size_t first = name.find('.');
  const std::size_t last = name.rfind('.');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  EntryName parsed;
  // The digits must run right up to the first dot: "000007" gives 7, while "7x", an empty number
  // or one too large for 64 bits is refused.
  const auto [end, failure] = std::from_chars(name.data(), name.data() + first, parsed.number);
  if (failure != std::errc() || end != name.data() + first) return std::nullopt;
  parsed.id = name.substr(first + 1, last - first - 1);
  parsed.kind = name.substr(last + 1);
  if (!catalogue::is_valid_id(parsed.id) || (parsed.kind != kPlanned && parsed.kind != kSealed)) return std::nullopt;
  return parsed;
}

// The record of a ".sealed" file: index.json's form holding that one asset.
std::optional<catalogue::Asset> read_record(const Beneath& file, const std::string& id) {
  auto text = platform::read_regular_file(file);
  if (!text) return std::nullopt;
  auto index = catalogue::parse_index(*text);
  // The id inside the record must match the one in the file name, so a record cannot be credited
  // to another package.
  if (!index || index->assets.size() != 1 || index->assets.front().id != id) return std::nullopt;
  return index->assets.front();
}

std::optional<std::string> read_archive_id(const Beneath& file) {
  auto text = platform::read_regular_file(file);
  if (!text || !catalogue::is_valid_id(*text)) return std::nullopt;
  return *text;
}

std::vector<JournalEntry> read_entries(const Beneath& journal) {
  std::map<std::uint64_t, JournalEntry> entries;
  auto names = platform::list_folder(journal);
  if (!names) return {};
  for (const std::string& name : *names) {
    auto parsed = parse_entry_name(name);
    if (!parsed) continue;
    JournalEntry& entry = entries[parsed->number];
    // A new entry has an empty id. If two ids share a number, the one listed first keeps it and
    // the other's files are skipped.
    if (!entry.id.empty() && entry.id != parsed->id) continue;
    entry.id = parsed->id;
    if (parsed->kind == kPlanned) {
      if (auto archive = read_archive_id(journal / name)) entry.archive_id = *archive;
    } else {
      entry.record = read_record(journal / name, parsed->id);
    }
  }
  std::vector<JournalEntry> ordered;
  for (auto& [number, entry] : entries) {
    // A sealed record also names its Archive, so it can stand in for an unreadable planned file.
    // With neither, the entry is dropped.
    if (entry.record && entry.archive_id.empty()) entry.archive_id = entry.record->archive_id;
    if (!entry.archive_id.empty()) ordered.push_back(std::move(entry));
  }
  return ordered;
}

}  // namespace

tl::expected<PhoneJournal, std::string> PhoneJournal::create(const fs::path& app_data) {
  const fs::path parent = app_data / kPhoneJournalFolder;
  auto made = platform::make_held_folder(parent, [] { return platform::new_uuid_v4(); });
  if (!made) return tl::make_unexpected(made.error());
  return PhoneJournal(parent, std::move(made->name), std::move(made->folder));
}

PhoneJournal::~PhoneJournal() {
  // A moved-from journal has an empty name, so destroying it leaves the new owner's folder alone.
  if (!name_.empty() && !kept_) (void)platform::remove_tree(Beneath{parent_, name_});
}

Beneath PhoneJournal::file(const std::string& id, const char* kind) const {
  const auto number = numbers_.find(id);
  // Numbers start at 1, so the fallback 0 cannot match a planned package's file.
  return Beneath{parent_, name_} / entry_name(number == numbers_.end() ? 0 : number->second, id, kind);
}

tl::expected<void, std::string> PhoneJournal::planned(const std::string& id, const std::string& archive_id) {
  // The number must be stored first, because file() looks it up to build the name.
  numbers_[id] = next_++;
  return platform::write_new_file(file(id, kPlanned), platform::as_bytes(archive_id));
}

tl::expected<void, std::string> PhoneJournal::sealed(const catalogue::Asset& record) {
  catalogue::ArchiveIndex holder;
  holder.assets.push_back(record);
  return platform::write_new_file(file(record.id, kSealed), platform::as_bytes(catalogue::serialize_index(holder)));
}

void PhoneJournal::settled(const std::string& id) {
  (void)platform::remove_file(file(id, kSealed));
  (void)platform::remove_file(file(id, kPlanned));
  // Erased last, since both removals need the number.
  numbers_.erase(id);
}

std::size_t settle_abandoned_journals(const fs::path& app_data,
                                      const std::function<bool(const std::vector<JournalEntry>&)>& settle) {
  const fs::path parent = app_data / kPhoneJournalFolder;
  auto names = platform::list_folder(Beneath{parent, {}});
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    const Beneath journal{parent, name};
    // Only while nothing holds it: never the journal of an import still running, here or elsewhere.
    platform::with_folder_unheld(journal, [&](const platform::FileHandle&) {
      // The folder goes only after settle agrees. If its removal fails it is not counted and may
      // be handed over again, so settle must cope with entries it has already seen.
      if (settle(read_entries(journal)) && platform::remove_tree(journal)) ++removed;
    });
  }
  return removed;
}

}  // namespace kv::backup
