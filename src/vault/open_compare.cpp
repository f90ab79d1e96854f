/*
 * Compares a sealed original with a suspect file, or hands the original to the desktop's opener.
 * Either way the asset is looked up in a freshly loaded catalogue and its plain copy comes from
 * verified_original_copy. For a comparison, scan_pair drives two Side objects in matching rounds,
 * one on a SideWorker thread and one on the calling thread, and compare_files judges the resulting
 * digests and sizes against the asset's record. The folder holds travel with the copies, into the
 * player registration after a comparison or into a process-wide list after an open. The first
 * error ends the task and is returned as text.
 */
#include "vault/open_compare.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/access_roots.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "kvxproof/crypto.h"
#include "platform/os_error.h"
#include "vault/original.h"

namespace kv::vault {
namespace {

namespace fs = std::filesystem;
using catalogue::Asset;

// T has to be named at the call, because the text alone cannot tell which expected type is meant.
template <typename T>
tl::expected<T, std::string> failure(std::string text) {
  return tl::make_unexpected(std::move(text));
}

// The asset whose id equals `asset_id` byte for byte; none for an id a page may not send.
tl::expected<Asset, std::string> find_asset(const catalogue::Root& root, std::string_view asset_id,
                                            const char* not_found) {
  // The load comes before the id check, so a catalogue that cannot be read is reported as such
  // even for an invalid id.
  auto index = catalogue::load_index(root);
  if (!index) return failure<Asset>(std::move(index.error()));
  if (!catalogue::is_valid_id(asset_id)) return failure<Asset>(not_found);
  for (Asset& asset : index->assets) {
    // The index is a local about to be dropped, so the record can be moved out of it instead of
    // copied.
    if (asset.id == asset_id) return std::move(asset);
  }
  return failure<Asset>(not_found);
}

// An empty string counts as not given, so an empty suspect id still lets the suspect path be used.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Keeps a copy's folder held until the process ends.
void keep_until_exit(platform::SharedFolderHold hold) {
  static std::mutex mutex;
  static std::vector<platform::SharedFolderHold> kept;
  std::scoped_lock lock(mutex);
  // A hold equal to one already kept is not added again, so the list does not grow with repeats of
  // the same hold.
  if (std::find(kept.begin(), kept.end(), hold) == kept.end()) kept.push_back(std::move(hold));
}

// Runs one job at a time on a thread of its own, so that the two files of a comparison are read and
// hashed at once: a comparison then takes about as long as hashing the larger file.
class SideWorker {
 public:
  SideWorker() : thread_([this] { run(); }) {}
  ~SideWorker() {
    {
      // Set under the mutex, so the worker cannot miss the change between testing its condition
      // and going to sleep. The join itself follows when thread_ is destroyed.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    job_ready_.notify_all();
  }
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  // Call wait() before the next start(): a job not yet taken would be replaced. The job must not
  // throw, since an exception leaving the thread would end the process.
  void start(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
      // Cleared before the worker can take the job, otherwise wait() could return on the previous
      // round's result.
      done_ = false;
    }
    job_ready_.notify_all();
  }

  // Returns at once when no job was ever started. Passing through the mutex also makes everything
  // the job wrote visible to the caller.
  void wait() {
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [this] { return done_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      job_ready_.wait(lock, [this] { return job_ != nullptr || stopping_; });
      // A job still pending at shutdown is run first; the thread leaves only when it wakes with
      // none.
      if (!job_) return;
      // Taking the job empties job_, which keeps the next turn of the loop from running it twice.
      std::function<void()> job = std::exchange(job_, nullptr);
      lock.unlock();
      job();
      lock.lock();
      done_ = true;
      job_done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable job_done_;
  std::function<void()> job_;  // the job not yet taken; null when none
  bool done_ = true;
  bool stopping_ = false;
  std::jthread thread_;  // last: joined before the members it uses go away
};

// One side of a comparison: its reader, its piece buffer and its running digest.
struct Side {
  // The reader is kept by reference and must outlive the Side.
  Side(const ReadSome& reader, std::size_t piece_bytes) : read(reader), piece(piece_bytes) {}

  const ReadSome& read;
  std::vector<std::uint8_t> piece;
  kvxproof::Sha256 hash;
  std::uint64_t total = 0;
  bool ended = false;
  tl::expected<std::size_t, std::string> held = 0;  // what the current round read

  // Reads and hashes the next piece; an ended side reads nothing more.
  void next_round() {
    if (ended) {
      // An ended side offers an empty piece, so a longer other side shows up as a difference in
      // length.
      held = 0;
      return;
    }
    held = fill_piece(read, piece);
    if (!held) return;
    hash.update(piece.data(), *held);
    total += *held;
    // Only a short piece marks the end. A file of exactly 2 MiB read in 1 MiB pieces therefore
    // takes a third round, which holds 0 bytes.
    ended = *held < piece.size();
  }

  platform::FileDigest digest() { return {hash.finish_hex(), total}; }
};

// The first difference within one round at `offset`, as far as this round can tell: a differing
// byte, or the end of one side; none when the round's pieces agree and are equally long.
std::optional<std::uint64_t> difference_in_round(std::uint64_t offset, std::span<const std::uint8_t> a,
                                                 std::span<const std::uint8_t> b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.begin() + shorter, b.begin());
  if (at_a != a.begin() + shorter) return offset + static_cast<std::uint64_t>(at_a - a.begin());
  // One side is a prefix of the other within this round: at offset 1048576 with pieces of 3 and 4
  // bytes the difference is at 1048579.
  if (a.size() != b.size()) return offset + shorter;
  return std::nullopt;
}

tl::expected<platform::FileHandle, std::string> open_for_comparison(const fs::path& path) {
  return platform::open_regular_file(path, platform::AtLink::refuse);
}

}  // namespace

std::string default_suspect_name(const fs::path& path) {
  const fs::path name = path.filename();
  // A path ending in a separator, such as "/a/b/", has an empty file name.
  if (name.empty()) return kDefaultSuspectName;
  return catalogue::path_text(name);
}

ReadSome read_some_from(const platform::FileHandle& file) {
  // The position lives in the closure, so each call goes on where the last one stopped, and a copy
  // of the ReadSome advances on its own.
  return [&file, offset = std::uint64_t{0}](std::span<std::uint8_t> piece) mutable -> tl::expected<std::size_t, std::string> {
    const std::int64_t got = platform::read_at(file, offset, piece.data(), piece.size());
    if (got < 0) return failure<std::size_t>(platform::last_os_error_text());
    offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  };
}

tl::expected<std::size_t, std::string> fill_piece(const ReadSome& read, std::span<std::uint8_t> piece) {
  std::size_t held = 0;
  // A short read is not taken for the end; only a count of 0 is. An empty piece returns 0 without
  // reading.
  while (held < piece.size()) {
    auto got = read(piece.subspan(held));
    if (!got) return got;
    if (*got == 0) break;
    // Capped so that a reader reporting more than it was asked for cannot push the next subspan
    // past the end of the piece.
    held += std::min(*got, piece.size() - held);
  }
  return held;
}

tl::expected<PairScan, std::string> scan_pair(const ReadSome& original, const ReadSome& suspect,
                                              std::size_t piece_bytes) {
  // With a piece size of 0 no piece could ever be short, so neither side would end and the loop
  // would run forever.
  piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  Side a(original, piece_bytes);
  Side b(suspect, piece_bytes);
  // Declared after both sides, so its thread is joined before the Side it works on is destroyed,
  // on early returns too.
  SideWorker worker;
  PairScan scan;
  bool settled = false;  // the first difference is known, or the contents are equal
  std::uint64_t offset = 0;
  // Reading goes on after the first difference is found, because both digests need the whole
  // contents.
  while (!a.ended || !b.ended) {
    worker.start([&a] { a.next_round(); });
    b.next_round();
    // Side a belongs to the worker until this returns; nothing of it may be read earlier.
    worker.wait();
    if (!a.held) return failure<PairScan>(std::move(a.held.error()));
    if (!b.held) return failure<PairScan>(std::move(b.held.error()));
    if (!settled) {
      scan.first_diff = difference_in_round(offset, {a.piece.data(), *a.held}, {b.piece.data(), *b.held});
      settled = scan.first_diff.has_value() || (a.ended && b.ended);
      // Matters only while unsettled, when both pieces were equally long, so the count of a serves
      // for both sides. A difference at index 5 of the second 1 MiB round gives 1048576 + 5 =
      // 1048581.
      offset += *a.held;
    }
  }
  scan.original = a.digest();
  scan.suspect = b.digest();
  return scan;
}

tl::expected<void, std::string> open_sealed_file_task(const platform::CredentialStore& store,
                                                      const catalogue::Root& root, std::string_view asset_id,
                                                      const platform::Opener& opener) {
  auto asset = find_asset(root, asset_id, catalogue::kPackageNotInArchive);
  if (!asset) return tl::make_unexpected(std::move(asset.error()));
  auto copy = verified_original_copy(store, root, *asset);
  if (!copy) return tl::make_unexpected(std::move(copy.error()));
  if (!opener.open_path) return tl::make_unexpected(std::string(kFileNotOpenedPrefix) + kNoOpenerInstalled);
  auto opened = opener.open_path(copy->path);
  if (!opened) return tl::make_unexpected(kFileNotOpenedPrefix + opened.error());
  // Kept only once the opener has succeeded; on a failure the hold is released on return.
  keep_until_exit(std::move(copy->hold));
  return {};
}

tl::expected<OriginalComparison, std::string> compare_with_original_task(
    const CompareServices& services, const catalogue::Root& root, std::string_view asset_id,
    const std::optional<std::string>& suspect_path, const std::optional<std::string>& suspect_asset_id) {
  auto asset = find_asset(root, asset_id, catalogue::kPackageNotInArchive);
  if (!asset) return failure<OriginalComparison>(std::move(asset.error()));

  if (present(suspect_asset_id)) {
    auto suspect = find_asset(root, *suspect_asset_id, kSuspectNotInArchive);
    if (!suspect) return failure<OriginalComparison>(std::move(suspect.error()));
    auto copy = verified_original_copy(services.store, root, *suspect);
    if (!copy) return failure<OriginalComparison>(std::move(copy.error()));
    return compare_files(services, root, *asset, copy->path, suspect->filename, std::move(copy->hold));
  }
  if (present(suspect_path)) {
    auto roots = catalogue::read_roots(root);
    if (!roots) return failure<OriginalComparison>(std::move(roots.error()));
    auto admitted = catalogue::check_read_allowed(services.allow, fs::path(*suspect_path), *roots);
    if (!admitted) return failure<OriginalComparison>(std::move(admitted.error()));
    // What is opened and named is the path the allow-list returned, not the text the page sent, so
    // the check and the read concern the same path.
    return compare_files(services, root, *asset, *admitted, default_suspect_name(*admitted));
  }
  return failure<OriginalComparison>(kChooseFileToCompare);
}

tl::expected<OriginalComparison, std::string> compare_files(const CompareServices& services,
                                                            const catalogue::Root& root, const Asset& asset,
                                                            const fs::path& suspect_path, std::string suspect_name,
                                                            platform::SharedFolderHold suspect_hold) {
  auto copy = verified_original_copy(services.store, root, asset);
  if (!copy) return failure<OriginalComparison>(std::move(copy.error()));
  auto copy_file = open_for_comparison(copy->path);
  if (!copy_file) return failure<OriginalComparison>(std::move(copy_file.error()));
  auto suspect_file = open_for_comparison(suspect_path);
  if (!suspect_file) return failure<OriginalComparison>(std::move(suspect_file.error()));
  // The two temporary readers live until this whole statement ends, which covers the scan. The
  // copy is hashed again here, so a change since its verification shows in original_ok.
  auto scan = scan_pair(read_some_from(*copy_file), read_some_from(*suspect_file));
  if (!scan) return failure<OriginalComparison>(std::move(scan.error()));
  copy_file->reset();
  suspect_file->reset();

  OriginalComparison result;
  // Lowered once so that a digest stored in upper case still compares equal to the computed ones.
  result.expected = catalogue::ascii_lower(asset.sha256);
  result.expected_size = asset.byte_size;
  result.original_ok = scan->original.sha256 == result.expected && scan->original.byte_count == asset.byte_size;
  result.actual = scan->suspect.sha256;
  result.actual_size = scan->suspect.byte_count;
  // A damaged copy rules out a match even when the suspect itself has the sealed digest and size.
  result.match = result.original_ok && result.actual == result.expected && result.actual_size == asset.byte_size;
  result.original_sha256 = result.original_ok ? asset.sha256 : scan->original.sha256;
  // No offset together with no match means that both files hold the same bytes, yet these fail the
  // recorded digest or size.
  if (!result.match) result.first_diff = scan->first_diff;

  // Registration waits until the scan has succeeded, so a failed read registers nothing with the
  // player.
  auto original_preview = services.register_playback(copy->path, std::move(copy->hold));
  if (!original_preview) return failure<OriginalComparison>(std::move(original_preview.error()));
  auto suspect_preview = services.register_playback(suspect_path, std::move(suspect_hold));
  if (!suspect_preview) return failure<OriginalComparison>(std::move(suspect_preview.error()));
  result.original_preview = std::move(*original_preview);
  result.suspect_preview = std::move(*suspect_preview);

  result.filename = asset.filename;
  result.suspect_name = std::move(suspect_name);
  result.media_kind = asset.media_kind;
  result.mime_type = asset.mime_type;
  result.sealed_at = asset.sealed_at;
  result.seal_status = asset.seal_status;
  return result;
}

}  // namespace kv::vault
