// The shared state of phone transfers: the transfer the user picked (pending) and the files of the
// last import that finished without failures (finished).
//
// One TransferState lives in the application for the whole run and starts empty; nothing of it is
// stored. Each slot has its own lock, held only while one value is put in or taken out, so it is safe
// to use from any thread and never waits on file or dialog work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::backup {

// One file entry of a phone transfer manifest, as read.
struct ManifestFile {
  std::string name;
  std::string fingerprint;          // as stored
  std::optional<std::uint64_t> size;  // read, never used
};

// A phone transfer manifest, as read.
struct Manifest {
  std::uint32_t version = 0;
  std::string key;  // as stored, untrimmed
  std::vector<ManifestFile> files;
};

struct PendingTransfer {
  std::filesystem::path transfer_file;  // canonical path of the manifest
  std::filesystem::path folder;         // canonical folder holding it
  Manifest manifest;
};

struct FinishedImport {
  std::filesystem::path folder;             // canonical transfer folder
  std::vector<std::filesystem::path> files;  // manifest first, then each package imported or already present
};

struct TransferState {
  std::mutex pending_mutex;
  std::optional<PendingTransfer> pending;
  std::mutex finished_mutex;
  std::optional<FinishedImport> finished;
};

// Puts `transfer` into the pending slot, discarding what was there.
inline void put_pending_transfer(TransferState& state, PendingTransfer transfer) {
  std::lock_guard lock(state.pending_mutex);
  state.pending = std::move(transfer);
}

// The pending transfer, leaving the slot empty; nullopt when there is none.
inline std::optional<PendingTransfer> take_pending_transfer(TransferState& state) {
  std::lock_guard lock(state.pending_mutex);
  return std::exchange(state.pending, std::nullopt);
}

// Replaces the finished slot's value with `import` (nullopt empties it).
inline void set_finished_import(TransferState& state, std::optional<FinishedImport> import) {
  std::lock_guard lock(state.finished_mutex);
  state.finished = std::move(import);
}

// The finished import, leaving the slot empty; nullopt when there is none.
inline std::optional<FinishedImport> take_finished_import(TransferState& state) {
  std::lock_guard lock(state.finished_mutex);
  return std::exchange(state.finished, std::nullopt);
}

}  // namespace kv::backup
