// Choosing a phone transfer: the manifest that the phone app writes beside its proof packages is
// picked in a dialog, read strictly and kept as the pending transfer of TransferState.
//
// The manifest comes from outside and is read as exactly one shape: keys matched exactly, a repeated
// key refused, integers only and within range, nothing but white space after the document, nesting
// capped; the reader also takes arrays holding the values by position. Any of its failures is the one
// sentence kNotPhoneTransfer. No state of its own; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "backup/transfer_state.h"
#include "catalogue/access.h"
#include "platform/dialogs.h"
#include "platform/places.h"

namespace kv::backup {

inline constexpr std::size_t MAX_PHONE_TRANSFER_FILES = 1000;
// Larger than any manifest of 1000 entries; a bigger file is not read at all.
inline constexpr std::uint64_t kManifestByteLimit = 16ull * 1024 * 1024;

inline constexpr const char* kPickTransferTitle = "Import from phone";
inline constexpr const char* kPhoneTransferFilterName = "Phone transfer";

inline constexpr const char* kNotPhoneTransfer = "This is not a Kestrelshot phone transfer.";
inline constexpr const char* kTransferHasNoFolder = "The transfer file has no folder.";
inline constexpr const char* kTransferUnreadablePrefix = "The transfer file could not be read: ";
inline constexpr const char* kTransferFromNewerApp = "This transfer was made by a newer Kestrelshot.";
inline constexpr const char* kTransferHasNoKey = "This transfer has no unlock key.";
inline constexpr const char* kTransferHasNoFiles = "This transfer has no files.";
inline constexpr const char* kTransferTooManyFilesFormat =
    "This transfer lists {} files. Import at most {} files at a time; split the transfer on the phone and try again.";

// The manifest in `text`, or kNotPhoneTransfer.
tl::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The sentence for a transfer of `count` files, more than MAX_PHONE_TRANSFER_FILES.
std::string too_many_transfer_files(std::size_t count);

// What the body uses of the application.
struct PhoneTransferServices {
  const platform::Dialogs& dialogs;
  catalogue::ReadAllowList& allow;
  TransferState& transfers;
  platform::Places& places;
};

// The body of pick_phone_transfer: the number of files the chosen manifest lists, which becomes the
// pending transfer; nothing when the dialog is cancelled. A refused manifest leaves the pending slot
// as it was.
tl::expected<std::optional<std::uint64_t>, std::string> pick_phone_transfer_task(const PhoneTransferServices& services);

}  // namespace kv::backup
