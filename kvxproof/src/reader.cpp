#include "kvxproof/reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "big_endian.h"
#include "chunk_pipeline.h"
#include "kvxproof/bounded_json.h"
#include "kvxproof/chunk_cipher.h"
#include "kvxproof/crypto.h"
#include "kvxproof/package_format.h"
#include "positional_io.h"
#include "record_text.h"
#include "segments.h"
#include "system_error_text.h"
#include "unique_fd.h"

namespace kvxproof {
namespace {

constexpr std::size_t kReadBufferBytes = 1024 * 1024;

// The short phrases behind "This is not a readable proof package: ...".
constexpr const char* kMissingMagic = "missing KVXPROOF header";
constexpr const char* kUnsupportedVersion = "unsupported version";
constexpr const char* kHeaderTooLargeDetail = "header too large";
constexpr const char* kHeaderTruncatedDetail = "header truncated";
constexpr const char* kMetaNotJson = "meta is not JSON";
constexpr const char* kMetaNotCanonical = "meta is not canonical v2";
constexpr const char* kUnsupportedChunkMode = "unsupported chunk mode";
constexpr const char* kChunkSize = "chunk size";
constexpr const char* kMediaLength = "media length";
constexpr const char* kChunkCount = "chunk count";
constexpr const char* kChunkGeometry = "chunk geometry";
constexpr const char* kSalt = "salt";
constexpr const char* kIterations = "iterations";
constexpr const char* kTruncated = "truncated";
constexpr const char* kNonceMismatch = "nonce does not match the counter";
constexpr const char* kInnerMetaTooLarge = "inner meta too large";
constexpr const char* kChunkLength = "chunk length";
constexpr const char* kInnerMeta = "inner meta";
constexpr const char* kTrailingBytes = "trailing bytes";
// The short phrases behind "The proof package failed its integrity check: ...".
constexpr const char* kMediaDigest = "media digest";
constexpr const char* kChunkPrefix = "chunk ";

ProofError format_error(std::string detail) { return {ProofError::Kind::Format, std::move(detail)}; }
ProofError integrity_error(std::string detail) { return {ProofError::Kind::Integrity, std::move(detail)}; }
ProofError io_error(std::string text) { return {ProofError::Kind::Io, std::move(text)}; }

using kvxproof::member;

// The member `inner` of the member `outer` of `value`, or null when either is missing.
const Json* member(const Json& value, const char* outer, const char* inner) {
  const Json* parent = member(value, outer);
  return parent == nullptr ? nullptr : member(*parent, inner);
}

bool is_string_equal(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::optional<std::uint64_t> unsigned_value(const Json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// What the header fixes for reading the chunks.
struct Layout {
  std::uint64_t plain_chunk_bytes = 0;
  std::uint64_t media_len = 0;
  std::uint64_t chunk_count = 0;
  Bytes salt;
  std::uint32_t iterations = 0;
};

tl::expected<Layout, ProofError> read_layout(const Json& header) {
  if (!is_string_equal(member(header, "chunking", "nonce"), format::kChunkingNonce) ||
      !is_string_equal(member(header, "chunking", "aad"), format::kChunkingAad)) {
    return tl::make_unexpected(format_error(kUnsupportedChunkMode));
  }
  Layout layout;
  const auto plain_chunk_bytes = unsigned_value(member(header, "chunking", "plain_chunk_bytes"));
  if (!plain_chunk_bytes) return tl::make_unexpected(format_error(kChunkSize));
  const auto media_len = unsigned_value(member(header, "media", "len"));
  if (!media_len) return tl::make_unexpected(format_error(kMediaLength));
  const auto chunk_count = unsigned_value(member(header, "chunking", "chunks"));
  if (!chunk_count) return tl::make_unexpected(format_error(kChunkCount));
  if (*plain_chunk_bytes < 1 || *plain_chunk_bytes > format::kMaxPlainChunkBytes ||
      *chunk_count != format::chunk_count(*media_len, *plain_chunk_bytes)) {
    return tl::make_unexpected(format_error(kChunkGeometry));
  }
  layout.plain_chunk_bytes = *plain_chunk_bytes;
  layout.media_len = *media_len;
  layout.chunk_count = *chunk_count;

  const Json* salt_text = member(header, "kdf", "salt_b64");
  std::optional<Bytes> salt;
  if (salt_text != nullptr && salt_text->is_string()) salt = base64_decode(salt_text->get_ref<const std::string&>());
  if (!salt) return tl::make_unexpected(format_error(kSalt));
  layout.salt = std::move(*salt);
  // A count of 0 derives nothing; a huge one would hold the reader for as long as the sender liked.
  const auto iterations = unsigned_value(member(header, "kdf", "iterations"));
  if (!iterations || *iterations == 0 || *iterations > format::kMaxIterations) {
    return tl::make_unexpected(format_error(kIterations));
  }
  layout.iterations = static_cast<std::uint32_t>(*iterations);
  return layout;
}

tl::expected<void, ProofError> read_exactly(const ByteSource& source, std::span<std::uint8_t> out) {
  auto got = read_fully(source, out);
  if (!got) return tl::make_unexpected(io_error(got.error()));
  if (*got < out.size()) return tl::make_unexpected(format_error(kTruncated));
  return {};
}

std::uint64_t media_offset(const Layout& layout, std::uint64_t index) {
  return index == 0 ? 0 : (index - 1) * layout.plain_chunk_bytes;
}

std::uint64_t expected_media_length(const Layout& layout, std::uint64_t index) {
  return std::min(layout.plain_chunk_bytes, layout.media_len - media_offset(layout, index));
}

struct ChunkHead {
  std::uint32_t length = 0;
  ChunkTag tag{};
};

// Reads the head of chunk `index` and checks its nonce and length against the layout.
tl::expected<ChunkHead, ProofError> read_chunk_head(const ByteSource& source, const Layout& layout,
                                                    std::uint64_t index) {
  std::uint8_t head[format::kChunkHeadSize];
  if (auto got = read_exactly(source, head); !got) return tl::make_unexpected(got.error());
  const ChunkNonce expected_nonce = chunk_nonce(index);
  if (std::memcmp(head + 4, expected_nonce.data(), expected_nonce.size()) != 0) {
    return tl::make_unexpected(format_error(kNonceMismatch));
  }
  const std::uint64_t length = read_big_endian(head, 4);
  if (index == 0 && length > format::kMaxInnerMetaBytes) return tl::make_unexpected(format_error(kInnerMetaTooLarge));
  if (index != 0 && length != expected_media_length(layout, index)) {
    return tl::make_unexpected(format_error(kChunkLength));
  }
  ChunkHead parsed;
  parsed.length = static_cast<std::uint32_t>(length);
  std::memcpy(parsed.tag.data(), head + 4 + format::kNonceSize, parsed.tag.size());
  return parsed;
}

// Chunk 0, read and opened before any media: a wrong key shows here, with nothing written.
tl::expected<Json, ProofError> read_inner_meta(const ByteSource& source, const Layout& layout, ChunkCipher& cipher) {
  auto head = read_chunk_head(source, layout, 0);
  if (!head) return tl::make_unexpected(head.error());
  std::vector<std::uint8_t> text(head->length);
  if (auto got = read_exactly(source, text); !got) return tl::make_unexpected(got.error());
  if (!cipher.open(0, format::kKindInnerMeta, 0, text, head->tag)) {
    return tl::make_unexpected(ProofError{ProofError::Kind::WrongKey, {}});
  }
  auto parsed = parse_bounded_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                   format::kMaxJsonDepth);
  if (!parsed) return tl::make_unexpected(format_error(kInnerMeta));
  return std::move(*parsed);
}

// After the last chunk the stream must end.
tl::expected<void, ProofError> check_no_trailing_bytes(const ByteSource& source) {
  std::uint8_t extra = 0;
  auto got = source(std::span<std::uint8_t>(&extra, 1));
  if (!got) return tl::make_unexpected(io_error(got.error()));
  if (*got != 0) return tl::make_unexpected(format_error(kTrailingBytes));
  return {};
}

// Media chunks travel in batches of up to 1 MiB (and at most this many chunks, so that a package of
// 1-byte chunks neither pays for one hand-over per byte nor keeps a huge chunk list).
constexpr std::size_t kBatchBytes = 1024 * 1024;
constexpr std::size_t kMaxChunksPerBatch = 4096;
// Decryption outruns the one in-order SHA-256 with two workers; each batch in flight costs 1 MiB.
constexpr std::size_t kDecryptWorkers = 2;
constexpr std::size_t kBatchesInFlight = 2 * kDecryptWorkers + 2;
// Held against a measurement, no thread hashes in order: each reads, opens and hashes segments of
// its own (the calling thread one of them). Reading a segment takes about a fifth of the time of
// opening and hashing it; six threads were measured to take a 1 GiB check from 0.75 s (hashed
// whole) to about 0.2 s, and more gained little. Never more threads than cores.
constexpr std::size_t kMaxSegmentThreads = 6;

// Threads for `segments` segments: a small original is not worth a thread per core.
std::size_t segment_thread_count(std::uint64_t segments) {
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxSegmentThreads);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(segments, 1, cores));
}

using MediaPipeline = BatchPipeline<ProofError>;

// The producer: reads media chunks 1 to N-1 into batches in order, then checks that the stream
// ends. Runs on its own thread; the source is touched by no other thread meanwhile.
void read_media_chunks(MediaPipeline& pipeline, const ByteSource& source, const Layout& layout) {
  std::uint64_t index = 1;
  while (index < layout.chunk_count) {
    Batch* batch = pipeline.take_free();
    if (batch == nullptr) return;  // the consumer has stopped
    std::optional<ProofError> failure;
    while (index < layout.chunk_count && !batch->full(expected_media_length(layout, index))) {
      auto head = read_chunk_head(source, layout, index);
      if (!head) {
        failure = head.error();
        break;
      }
      const BatchChunk chunk{index, media_offset(layout, index), batch->used, head->length, head->tag};
      if (auto got = read_exactly(source, batch->bytes_of(chunk)); !got) {
        failure = got.error();
        break;
      }
      batch->chunks.push_back(chunk);
      batch->used += chunk.length;
      ++index;
    }
    if (batch->chunks.empty() && !failure) pipeline_invariant_broken("a media chunk larger than a batch");
    pipeline.submit(batch);
    if (failure) return pipeline.finish(std::move(failure));
  }
  auto ended = check_no_trailing_bytes(source);
  pipeline.finish(ended ? std::nullopt : std::optional<ProofError>(ended.error()));
}

// A worker: opens every chunk of a batch in place, stopping at the first that does not authenticate.
void open_batch(Batch& batch, ChunkCipher& cipher) {
  for (const BatchChunk& chunk : batch.chunks) {
    if (!cipher.open(chunk.index, format::kKindMedia, chunk.media_offset, batch.bytes_of(chunk), chunk.tag)) {
      batch.failed_chunk = chunk.index;
      return;
    }
  }
}

// The consumer, on the calling thread: hashes the opened chunks in order and hands them to
// `media_out`; the media digest as 64 hex digits, or the first error in chunk order.
tl::expected<std::string, ProofError> digest_media_batches(MediaPipeline& pipeline, const ByteSink& media_out) {
  Sha256 media_digest;
  std::uint64_t next_index = 1;
  for (;;) {
    const MediaPipeline::Next next = pipeline.next();
    if (next.batch == nullptr) {
      if (next.failure) return tl::make_unexpected(*next.failure);
      return media_digest.finish_hex();
    }
    for (const BatchChunk& chunk : next.batch->chunks) {
      if (chunk.index != next_index++) pipeline_invariant_broken("media chunk out of order");
      if (next.batch->failed_chunk == chunk.index) {
        return tl::make_unexpected(integrity_error(kChunkPrefix + std::to_string(chunk.index)));
      }
      const ByteView plaintext(next.batch->bytes_of(chunk));
      media_digest.update(plaintext);
      if (media_out) {
        auto written = media_out(plaintext);
        if (!written) return tl::make_unexpected(io_error(written.error()));
      }
    }
    pipeline.release(next.batch);
  }
}

// Reads, opens and hashes media chunks 1 to N-1 and checks the stream ends after them: the media
// digest, or the first error in chunk order, exactly as one thread reading chunk after chunk would.
tl::expected<std::string, ProofError> read_media(const ByteSource& source, const Layout& layout,
                                                 std::vector<ChunkCipher>& ciphers, const ByteSink& media_out) {
  if (layout.chunk_count <= 1) {
    if (auto ended = check_no_trailing_bytes(source); !ended) return tl::make_unexpected(ended.error());
    return Sha256().finish_hex();
  }
  const std::uint64_t batch_bytes = std::min<std::uint64_t>(kBatchBytes, layout.media_len);
  const std::uint64_t batch_count = (layout.media_len + batch_bytes - 1) / batch_bytes;
  MediaPipeline pipeline(std::min<std::uint64_t>(kBatchesInFlight, batch_count + 1), batch_bytes, kMaxChunksPerBatch);
  std::string refused;
  const bool started = pipeline.start([&] { read_media_chunks(pipeline, source, layout); },
                                      std::min<std::uint64_t>(ciphers.size(), batch_count),
                                      [&](Batch& batch, std::size_t worker) { open_batch(batch, ciphers[worker]); },
                                      refused);
  if (!started) return tl::make_unexpected(io_error(refused));
  return digest_media_batches(pipeline, media_out);
}

// Media held against a measurement taken before the package was written: the measured segment
// digests and the whole digest that, being tied to them, equal segments prove.
struct MeasuredSegments {
  const std::vector<Sha256Digest>* digests = nullptr;
  std::uint64_t chunks_per_segment = 0;
  std::string sha256_hex;
};

// The segments of `measured` when they can stand for this package's media digest: tied to the
// measured whole digest, cut for this chunk size, one for every segment of the media, and the header
// names the measured digest and length. Nothing otherwise (then the media is hashed whole, as
// without a measurement, and a header that names other media fails on its digest as ever).
std::optional<MeasuredSegments> measured_segments_for(const KnownMedia& measured, const Json& header,
                                                      const Layout& layout) {
  if (layout.media_len == 0 || measured.length != layout.media_len ||
      !is_string_equal(member(header, "media", "sha256"), measured.sha256_hex) ||
      !segments_stand_for_digest(measured, layout.plain_chunk_bytes)) {
    return std::nullopt;
  }
  const SegmentPlan plan = segment_plan(layout.plain_chunk_bytes);
  if (measured.segment_digests->size() != plan.segment_count(layout.media_len)) return std::nullopt;
  return MeasuredSegments{&*measured.segment_digests, plan.chunks_per_segment, measured.sha256_hex};
}

// Holds the media chunks of a package file against measured segment digests on several threads.
// The chunks' places follow from the header (every media chunk but the last is P bytes after its
// 32-byte head), so each thread reads its own segments with positional reads, straight from the
// file: no thread copies the whole package for the others, which on one thread would take longer
// than the rest of the check. Threads take segments in rising order; the outcome is the first
// error in chunk order, then the media digest, as one thread reading chunk after chunk finds them.
class SegmentCheck {
 public:
  SegmentCheck(int fd, std::uint64_t media_start, const Layout& layout, const MeasuredSegments& segments)
      : fd_(fd), media_start_(media_start), layout_(layout), segments_(segments) {}

  // Runs with one thread per cipher (the calling thread takes the first); the measured digest, or
  // the error.
  tl::expected<std::string, ProofError> run(std::vector<ChunkCipher>& ciphers) {
    run_on_threads(ciphers.size(), [&](std::size_t i) { work(ciphers[i]); });
    if (failure_) return tl::make_unexpected(failure_->second);
    if (auto ended = check_file_ends(); !ended) return tl::make_unexpected(ended.error());
    if (differs_) return tl::make_unexpected(integrity_error(kMediaDigest));
    return segments_.sha256_hex;
  }

 private:
  std::uint64_t segment_count() const { return segments_.digests->size(); }
  std::uint64_t first_chunk(std::uint64_t segment) const { return 1 + segment * segments_.chunks_per_segment; }
  std::uint64_t chunk_place(std::uint64_t index) const {
    return media_start_ + (index - 1) * (format::kChunkHeadSize + layout_.plain_chunk_bytes);
  }
  // The package bytes of media chunks `first` to `end` - 1: their heads and ciphertexts.
  std::uint64_t stored_bytes(std::uint64_t first, std::uint64_t end) const {
    const std::uint64_t media_end = end == layout_.chunk_count ? layout_.media_len : media_offset(layout_, end);
    return (end - first) * format::kChunkHeadSize + media_end - media_offset(layout_, first);
  }

  void work(ChunkCipher& cipher) {
    const std::uint64_t largest = stored_bytes(1, std::min(first_chunk(1), layout_.chunk_count));
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> buffer(largest);
    for (;;) {
      const std::uint64_t segment = next_segment_.fetch_add(1);
      if (segment >= segment_count() || segment > first_failed_segment_.load()) return;
      if (auto failure = check_segment(segment, std::span<std::uint8_t>(buffer.data(), buffer.size()), cipher)) {
        note_failure(segment, std::move(*failure));
      }
    }
  }

  // Reads, opens and hashes one segment; its first error in chunk order, if any. A segment that
  // opens but differs from its measured digest sets differs_.
  std::optional<ProofError> check_segment(std::uint64_t segment, std::span<std::uint8_t> buffer, ChunkCipher& cipher) {
    const std::uint64_t first = first_chunk(segment);
    const std::uint64_t end = std::min(first + segments_.chunks_per_segment, layout_.chunk_count);
    auto got = read_at(std::span<std::uint8_t>(buffer.data(), stored_bytes(first, end)), chunk_place(first));
    if (!got) return got.error();
    std::size_t at = 0;
    Sha256 digest;
    for (std::uint64_t index = first; index < end; ++index) {
      auto opened = open_chunk_at(std::span<std::uint8_t>(buffer.data() + at, *got - at), index, cipher);
      if (!opened) return opened.error();
      digest.update(ByteView(*opened));
      at += format::kChunkHeadSize + opened->size();
    }
    if (digest.finish() != (*segments_.digests)[segment]) differs_ = true;
    return std::nullopt;
  }

  // Checks the head of chunk `index` at the start of `bytes` as the sequential reader does and opens
  // the ciphertext after it in place: the plaintext, or the chunk's error.
  tl::expected<std::span<std::uint8_t>, ProofError> open_chunk_at(std::span<std::uint8_t> bytes, std::uint64_t index,
                                                                  ChunkCipher& cipher) const {
    if (bytes.size() < format::kChunkHeadSize) return tl::make_unexpected(format_error(kTruncated));
    const ByteSource head_source = memory_source(ByteView(bytes.data(), format::kChunkHeadSize));
    auto head = read_chunk_head(head_source, layout_, index);
    if (!head) return tl::make_unexpected(head.error());
    if (bytes.size() - format::kChunkHeadSize < head->length) return tl::make_unexpected(format_error(kTruncated));
    const auto text = bytes.subspan(format::kChunkHeadSize, head->length);
    if (!cipher.open(index, format::kKindMedia, media_offset(layout_, index), text, head->tag)) {
      return tl::make_unexpected(integrity_error(kChunkPrefix + std::to_string(index)));
    }
    return text;
  }

  // Fills `out` from `offset` on as far as the file goes: the byte count, or the system's text.
  tl::expected<std::size_t, ProofError> read_at(std::span<std::uint8_t> out, std::uint64_t offset) const {
    auto got = kvxproof::read_at(fd_, out, offset);
    if (!got) return tl::make_unexpected(io_error(got.error()));
    return *got;
  }

  tl::expected<void, ProofError> check_file_ends() const {
    std::uint8_t extra = 0;
    auto got = read_at(std::span<std::uint8_t>(&extra, 1), media_start_ + stored_bytes(1, layout_.chunk_count));
    if (!got) return tl::make_unexpected(got.error());
    if (*got != 0) return tl::make_unexpected(format_error(kTrailingBytes));
    return {};
  }

  // Keeps the failure of the lowest segment; threads skip every segment after it.
  void note_failure(std::uint64_t segment, ProofError error) {
    std::lock_guard lock(failure_mutex_);
    if (failure_ && failure_->first < segment) return;
    failure_.emplace(segment, std::move(error));
    first_failed_segment_ = segment;
  }

  int fd_;
  std::uint64_t media_start_;  // the file offset of chunk 1's head
  const Layout& layout_;
  const MeasuredSegments& segments_;
  std::atomic<std::uint64_t> next_segment_ = 0;
  std::atomic<std::uint64_t> first_failed_segment_ = UINT64_MAX;
  std::atomic<bool> differs_ = false;
  std::mutex failure_mutex_;
  std::optional<std::pair<std::uint64_t, ProofError>> failure_;  // guarded by failure_mutex_
};

// The preamble and the header: its JSON value and its bytes as stored, which must be exactly the
// canonical text of a version 2 header.
tl::expected<std::pair<Json, std::string>, ProofError> read_header(const ByteSource& source) {
  std::uint8_t preamble[format::kPreambleSize];
  auto got = read_fully(source, preamble);
  if (!got) return tl::make_unexpected(io_error(got.error()));
  if (*got < format::kPreambleSize || std::memcmp(preamble, format::kMagic.data(), format::kMagic.size()) != 0) {
    return tl::make_unexpected(format_error(kMissingMagic));
  }
  if (read_big_endian(preamble + 8, 2) != format::kVersion) return tl::make_unexpected(format_error(kUnsupportedVersion));
  const std::uint64_t header_length = read_big_endian(preamble + 10, 4);
  if (header_length > format::kMaxHeaderBytes) return tl::make_unexpected(format_error(kHeaderTooLargeDetail));

  std::string stored(header_length, '\0');
  got = read_fully(source, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(stored.data()), stored.size()));
  if (!got) return tl::make_unexpected(io_error(got.error()));
  if (*got < header_length) return tl::make_unexpected(format_error(kHeaderTruncatedDetail));

  auto header = parse_bounded_json(stored, format::kMaxJsonDepth);
  if (!header) return tl::make_unexpected(format_error(kMetaNotJson));
  auto canonical = to_canonical_json(*header);
  if (!canonical) return tl::make_unexpected(format_error(canonical.error()));
  const Json* version = member(*header, "v");
  if (*canonical != stored || version == nullptr || !version->is_number_unsigned() || version->get<std::uint64_t>() != 2) {
    return tl::make_unexpected(format_error(kMetaNotCanonical));
  }
  return std::pair<Json, std::string>(std::move(*header), std::move(stored));
}

// Gives the 32-byte package key for a header's layout, or the error that refuses it.
using KeySource = std::function<tl::expected<std::array<std::uint8_t, format::kKeySize>, ProofError>(const Layout&)>;

KeySource derive_from_unlock_key(std::string_view unlock_key) {
  return [unlock_key](const Layout& layout) -> tl::expected<std::array<std::uint8_t, format::kKeySize>, ProofError> {
    auto derived = pbkdf2_hmac_sha256(unlock_key, ByteView(layout.salt), layout.iterations, format::kKeySize);
    if (!derived) return tl::make_unexpected(io_error(derived.error()));
    std::array<std::uint8_t, format::kKeySize> key{};
    std::copy(derived->begin(), derived->end(), key.begin());
    secure_clear(*derived);
    return key;
  };
}

KeySource derive_once(DerivedKeys& keys, std::string_view unlock_key) {
  return [&keys, unlock_key](const Layout& layout) -> tl::expected<std::array<std::uint8_t, format::kKeySize>, ProofError> {
    auto known = keys.key_for(unlock_key, layout.salt, layout.iterations);
    if (!known) return tl::make_unexpected(io_error(known.error()));
    return (*known)->key;
  };
}

// A key derived earlier fits only the salt and count it was derived with; any other header would
// otherwise fail as a wrong key only after its chunk 0 was read, so refuse it at once, the same way.
KeySource use_derived_key(const PackageKey& package_key) {
  return [&package_key](const Layout& layout) -> tl::expected<std::array<std::uint8_t, format::kKeySize>, ProofError> {
    const bool same_salt = std::equal(layout.salt.begin(), layout.salt.end(), package_key.salt.begin(),
                                      package_key.salt.end());
    if (!same_salt || layout.iterations != package_key.iterations) {
      return tl::make_unexpected(ProofError{ProofError::Kind::WrongKey, {}});
    }
    return package_key.key;
  };
}

// One chunk cipher for the calling thread and one for each of `workers` decrypting workers.
tl::expected<std::vector<ChunkCipher>, ProofError> chunk_ciphers(const std::array<std::uint8_t, format::kKeySize>& key,
                                                                 const Layout& layout, const std::string& stored_header,
                                                                 std::size_t workers) {
  const Sha256Digest header_sha256 = sha256(std::string_view(stored_header));
  std::vector<ChunkCipher> ciphers;
  for (std::size_t i = 0; i < 1 + workers; ++i) {
    auto cipher = ChunkCipher::create(ChunkCipher::Mode::Open, ByteView(key), layout.chunk_count, header_sha256);
    if (!cipher) return tl::make_unexpected(io_error(kKeyDerivationFailed));
    ciphers.push_back(std::move(*cipher));
  }
  return ciphers;
}

// A package file read against a measurement: its descriptor, the measurement, and the offset at
// which the next read of its source starts.
struct MeasuredFile {
  int fd = -1;
  const KnownMedia& measured;
  std::shared_ptr<std::uint64_t> position = std::make_shared<std::uint64_t>(0);
};

// Reads `file` from its start by positional reads, keeping the position in the file.
ByteSource positional_source(const MeasuredFile& file) {
  return [fd = file.fd, position = file.position](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
    for (;;) {
      const ssize_t got = ::pread(fd, out.data(), out.size(), static_cast<off_t>(*position));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return tl::make_unexpected(system_error_text(errno));
      *position += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  };
}

// Reads a package from `source`. With `measured_file` (which `source` reads), its media must be
// exactly the measured media; where the measurement's segments can stand for the media digest
// (measured_segments_for), they are checked on several threads instead of one thread hashing the
// media whole.
// A package read up to its key: the header as parsed and as stored, and its layout.
struct BegunPackage {
  Json header;
  std::string stored_header;
  Layout layout;
};

tl::expected<BegunPackage, ProofError> begin_open(const ByteSource& source) {
  auto header = read_header(source);
  if (!header) return tl::make_unexpected(header.error());
  auto layout = read_layout(header->first);
  if (!layout) return tl::make_unexpected(layout.error());
  return BegunPackage{std::move(header->first), std::move(header->second), std::move(*layout)};
}

// The rest of the package after its header, with its key (wiped here).
OpenResult finish_open(const ByteSource& source, BegunPackage& begun, std::array<std::uint8_t, format::kKeySize>& key,
                       const ByteSink& media_out, const MeasuredFile* measured_file = nullptr) {
  const Json& header_value = begun.header;
  const Layout* layout = &begun.layout;
  std::optional<MeasuredSegments> segments;
  if (measured_file != nullptr) segments = measured_segments_for(measured_file->measured, header_value, *layout);

  auto ciphers = chunk_ciphers(key, *layout, begun.stored_header, segments ? segment_thread_count(segments->digests->size()) - 1 : kDecryptWorkers);
  secure_clear(key);
  if (!ciphers) return tl::make_unexpected(ciphers.error());
  ChunkCipher own_cipher = std::move(ciphers->back());
  ciphers->pop_back();

  auto inner_meta = read_inner_meta(source, *layout, own_cipher);
  if (!inner_meta) return tl::make_unexpected(inner_meta.error());
  tl::expected<std::string, ProofError> media_sha256;
  if (segments) {
    ciphers->push_back(std::move(own_cipher));
    SegmentCheck check(measured_file->fd, *measured_file->position, *layout, *segments);
    media_sha256 = check.run(*ciphers);
  } else {
    media_sha256 = read_media(source, *layout, *ciphers, media_out);
  }
  if (!media_sha256) return tl::make_unexpected(media_sha256.error());
  if (!is_string_equal(member(header_value, "media", "sha256"), *media_sha256)) {
    return tl::make_unexpected(integrity_error(kMediaDigest));
  }
  if (measured_file != nullptr &&
      (*media_sha256 != measured_file->measured.sha256_hex || layout->media_len != measured_file->measured.length)) {
    return tl::make_unexpected(integrity_error(kMediaDigest));
  }
  return OpenedPackage{std::move(*media_sha256), std::move(begun.header), std::move(*inner_meta), layout->media_len};
}

OpenResult open_from(const ByteSource& source, const KeySource& key_source, const ByteSink& media_out,
                     const MeasuredFile* measured_file = nullptr) {
  auto begun = begin_open(source);
  if (!begun) return tl::make_unexpected(begun.error());
  auto key = key_source(begun->layout);
  if (!key) return tl::make_unexpected(key.error());
  return finish_open(source, *begun, *key, media_out, measured_file);
}

// Headers above this size are not kept waiting for the keys of a batch (a batch would hold one per
// package); their packages are read alone.
constexpr std::size_t kBatchedHeaderBytes = 64 * 1024;

tl::expected<void, std::string> check_file(const std::filesystem::path& path, const KeySource& key_source) {
  auto file = open_regular_file(path);
  if (!file) return tl::make_unexpected(file.error());
  auto opened = open_from(buffered_source(fd_source(file->get()), kReadBufferBytes), key_source, {});
  if (!opened) return tl::make_unexpected(proof_error_message(opened.error()));
  return {};
}

}  // namespace

OpenResult open_proof_package(ByteSource source, std::string_view unlock_key, const ByteSink& media_out) {
  return open_from(source, derive_from_unlock_key(unlock_key), media_out);
}

OpenResult open_proof_package_with_key(ByteSource source, const PackageKey& key, const ByteSink& media_out) {
  return open_from(source, use_derived_key(key), media_out);
}

OpenResult open_measured_package(int fd, const PackageKey& key, const KnownMedia& measured) {
  const MeasuredFile file{fd, measured};
  return open_from(positional_source(file), use_derived_key(key), {}, &file);
}

OpenResult read_package(int fd, std::string_view unlock_key, const ByteSink& media_out) {
  return open_from(fd_source(fd), derive_from_unlock_key(unlock_key), media_out);
}

OpenResult read_package(int fd, DerivedKeys& keys, std::string_view unlock_key, const ByteSink& media_out) {
  return open_from(fd_source(fd), derive_once(keys, unlock_key), media_out);
}

OpenResult verify_package(int fd, std::string_view unlock_key) {
  return open_from(fd_source(fd), derive_from_unlock_key(unlock_key), {});
}

std::vector<OpenResult> verify_packages(std::span<const PackageToVerify> packages) {
  std::vector<OpenResult> results(packages.size(), tl::make_unexpected(ProofError{}));
  std::vector<ByteSource> sources;
  std::vector<BegunPackage> begun;
  std::vector<std::size_t> places;  // of each begun package in `packages`
  std::vector<Pbkdf2Input> inputs;
  sources.reserve(packages.size());
  for (std::size_t i = 0; i < packages.size(); ++i) {
    sources.push_back(fd_source(packages[i].fd));
    auto opened = begin_open(sources.back());
    if (!opened) {
      results[i] = tl::make_unexpected(opened.error());
    } else if (opened->stored_header.size() > kBatchedHeaderBytes) {
      auto key = derive_from_unlock_key(packages[i].unlock_key)(opened->layout);
      results[i] = key ? finish_open(sources.back(), *opened, *key, {}) : tl::make_unexpected(key.error());
    } else {
      begun.push_back(std::move(*opened));
      places.push_back(i);
    }
  }
  // After the loop: `begun` no longer grows, so the salts the inputs view stay put.
  for (std::size_t b = 0; b < begun.size(); ++b) {
    inputs.push_back(Pbkdf2Input{as_bytes(packages[places[b]].unlock_key), begun[b].layout.salt, begun[b].layout.iterations});
  }
  auto keys = pbkdf2_hmac_sha256_many(inputs);
  for (std::size_t b = 0; b < begun.size(); ++b) {
    const std::size_t i = places[b];
    if (!keys[b]) {
      results[i] = tl::make_unexpected(io_error(keys[b].error()));
      continue;
    }
    results[i] = finish_open(sources[i], begun[b], *keys[b], {});
  }
  return results;
}

tl::expected<void, std::string> open_proof_package_checked(const std::filesystem::path& path,
                                                           std::string_view unlock_key) {
  return check_file(path, derive_from_unlock_key(unlock_key));
}

tl::expected<void, std::string> open_proof_package_checked_with_key(const std::filesystem::path& path,
                                                                    const PackageKey& key) {
  return check_file(path, use_derived_key(key));
}

std::string proof_error_message(const ProofError& error) {
  switch (error.kind) {
    case ProofError::Kind::Format: return kProofFormatPrefix + error.detail;
    case ProofError::Kind::WrongKey: return kProofWrongKey;
    case ProofError::Kind::Integrity: return kProofIntegrityPrefix + error.detail;
    case ProofError::Kind::Io: return error.detail;
  }
  return error.detail;
}

tl::expected<Json, std::string> read_proof_header(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return tl::make_unexpected(file.error());
  const ByteSource source = fd_source(file->get());
  std::uint8_t preamble[format::kPreambleSize];
  auto got = read_fully(source, preamble);
  if (!got || *got < format::kPreambleSize || std::memcmp(preamble, format::kMagic.data(), format::kMagic.size()) != 0) {
    return tl::make_unexpected(std::string(kHeaderNotReadable));
  }
  const std::uint64_t header_length = read_big_endian(preamble + 10, 4);
  if (header_length > format::kMaxHeaderBytes) return tl::make_unexpected(std::string(kHeaderTooLarge));
  std::string stored(header_length, '\0');
  got = read_fully(source, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(stored.data()), stored.size()));
  if (!got || *got < header_length) return tl::make_unexpected(std::string(kHeaderTruncated));
  auto header = parse_bounded_json(stored, format::kMaxJsonDepth);
  if (!header) return tl::make_unexpected(std::string(kHeaderNotJson));
  return std::move(*header);
}

}  // namespace kvxproof
