// One read-modify-write of index.json under the CatalogueLock, shared by the catalogue commands that
// change records: lock, load (with the repairs), change in memory, write back when asked, unlock.
//
// Safe from any thread; never call it while holding the CatalogueLock.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "catalogue/records.h"
#include "catalogue/store.h"

namespace kv::catalogue {

// What a change answers: its result, and whether the catalogue must be written back.
template <typename T>
struct Change {
  T result;
  bool write = true;
};

template <typename T>
using ChangeResult = tl::expected<Change<T>, std::string>;

// Runs `change(ArchiveIndex&) -> ChangeResult<T>` on the catalogue of `root` while holding
// the CatalogueLock. A failed load or change writes nothing; a change that asks for it is written with
// write_index before the result is returned (a write error is the result). The catalogue as changed
// is kept for the next load, which then need not parse index.json again.
template <typename T, typename ChangeFn>
tl::expected<T, std::string> change_catalogue(const Root& root, ChangeFn&& change) {
  auto lock = CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(std::move(lock.error()));
  auto loaded = take_index(root);
  if (!loaded) return tl::make_unexpected(std::move(loaded.error()));
  ChangeResult<T> outcome = change(loaded->index);
  if (!outcome) return tl::make_unexpected(std::move(outcome.error()));
  if (outcome->write) {
    if (auto written = write_index(root, *loaded); !written) return tl::make_unexpected(std::move(written.error()));
  }
  keep_index(root, std::move(*loaded));
  return std::move(outcome->result);
}

}  // namespace kv::catalogue
