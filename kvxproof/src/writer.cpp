#include "kvxproof/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "big_endian.h"
#include "chunk_pipeline.h"
#include "header_rebinding.h"
#include "kvxproof/crypto.h"
#include "package_file.h"
#include "positional_io.h"
#include "record_text.h"
#include "segments.h"
#include "system_error_text.h"
#include "unique_fd.h"
#include "writer_test_hooks.h"

namespace kvxproof {
namespace {

constexpr std::size_t kTempNameRandomBytes = 8;
constexpr const char* kFallbackFileName = "proof.kvxproof";
constexpr const char* kPartialSuffix = ".partial";
constexpr std::size_t kMaxFileNameBytes = 255;

template <std::size_t N>
void append_big_endian(std::string& out, std::uint64_t value) {
  for (std::size_t i = 0; i < N; ++i) out += static_cast<char>(value >> (8 * (N - 1 - i)));
}

std::span<std::uint8_t> mutable_bytes(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// The first reading is also kept as the SHA-256 of every segment (segments.h). The second reading
// reads segment by segment too, so each worker can hold the bytes it is about to seal against the
// first reading's digest of the same range, in any order, instead of one thread hashing the whole
// file a second time.
//
// What the first reading saw: the digest and length of the whole file and, when it kept them,
// the digests of its segments in media order.
struct FirstReading {
  std::string sha256_hex;
  std::uint64_t length = 0;
  std::optional<std::vector<Sha256Digest>> segment_digests;
};

// Reading runs ahead of hashing by this many batches on the first reading, while this many
// workers hash segments beside the calling thread's whole-file digest (SHA-256 runs at about half
// the speed of a copy out of the page cache, so two keep up with it).
constexpr std::size_t kFirstReadingBatches = 8;
constexpr std::size_t kFirstReadingWorkers = 2;

using ReadPipeline = BatchPipeline<std::string>;

// Both readings go through the original once from start to end: a larger read-ahead keeps the
// reading thread ahead of the hashing and sealing ones. Only a hint; a refusal changes nothing.
void expect_sequential_reading(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

// The producer of the first reading: the whole file in order, one segment per batch.
void read_whole_file(ReadPipeline& pipeline, const ByteSource& source) {
  for (;;) {
    Batch* batch = pipeline.take_free();
    if (batch == nullptr) return;
    auto got = read_fully(source, batch->bytes);
    if (!got) {
      pipeline.submit(batch);
      return pipeline.finish(got.error());
    }
    if (*got > 0) batch->chunks.push_back(BatchChunk{0, 0, 0, static_cast<std::uint32_t>(*got), {}});
    batch->used = *got;
    const bool ended = *got < batch->bytes.size();
    pipeline.submit(batch);
    if (ended) return pipeline.finish(std::nullopt);
  }
}

void hash_segment(Batch& batch) { batch.digest = sha256(ByteView(batch.bytes.data(), batch.used)); }

// The first reading: one thread reads the file, workers hash its segments and the calling thread
// hashes it whole, so that the copy out of the page cache and all hashing overlap.
tl::expected<FirstReading, std::string> digest_file(int fd, const SegmentPlan& plan) {
  expect_sequential_reading(fd);
  const ByteSource source = fd_source(fd);
  ReadPipeline pipeline(kFirstReadingBatches, plan.segment_bytes(), 1);
  std::string refused;
  if (!pipeline.start([&] { read_whole_file(pipeline, source); }, kFirstReadingWorkers,
                      [](Batch& batch, std::size_t) { hash_segment(batch); }, refused)) {
    return tl::make_unexpected(refused);
  }
  Sha256 hasher;
  FirstReading reading;
  reading.segment_digests.emplace();
  for (;;) {
    const ReadPipeline::Next next = pipeline.next();
    if (next.batch == nullptr) {
      if (next.failure) return tl::make_unexpected(*next.failure);
      break;
    }
    hasher.update(next.batch->bytes.data(), next.batch->used);
    reading.length += next.batch->used;
    if (reading.segment_digests && reading.segment_digests->size() == kMaxSegmentDigests) {
      reading.segment_digests.reset();
    } else if (reading.segment_digests) {
      reading.segment_digests->push_back(next.batch->digest);
    }
    pipeline.release(next.batch);
  }
  reading.sha256_hex = hasher.finish_hex();
  return reading;
}

// A caller's measurement as the first reading; its segment digests count only when they were cut for
// this package's chunks.
FirstReading first_reading_of(const KnownMedia& known, std::uint64_t plain_chunk_bytes) {
  const bool same_segments = known.segment_digests && known.segment_chunk_bytes == plain_chunk_bytes;
  return FirstReading{known.sha256_hex, known.length, same_segments ? known.segment_digests : std::nullopt};
}

// The writer's own first reading as a measurement, tied as measure_media ties one.
KnownMedia measured_by(FirstReading reading, std::uint64_t plain_chunk_bytes) {
  KnownMedia measured{std::move(reading.sha256_hex), reading.length, std::move(reading.segment_digests),
                      plain_chunk_bytes};
  measured.segments_tie = segments_tie_of(measured);
  return measured;
}

// "." + target name + "." + 16 hex digits + ".partial", beside the target. A file name holds at most
// 255 bytes, so a target name that leaves no room for the rest is cut at a character boundary.
tl::expected<std::filesystem::path, std::string> temporary_path_for(const std::filesystem::path& output) {
  auto random = random_bytes(kTempNameRandomBytes);
  if (!random) return tl::make_unexpected(random.error());
  std::string name = output.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = kFallbackFileName;
  const std::string tail = "." + hex_encode(ByteView(*random)) + kPartialSuffix;
  std::size_t keep = std::min(name.size(), kMaxFileNameBytes - 1 - tail.size());
  while (keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return output.parent_path() / ("." + name.substr(0, keep) + tail);
}

Json build_header(std::uint64_t chunk_count, std::uint64_t plain_chunk_bytes, std::uint32_t iterations,
                  ByteView salt, std::uint64_t media_len, const std::string& media_sha256,
                  const PackageOptions& options) {
  Json header = Json::object();
  header["chunking"] = {{"aad", format::kChunkingAad},
                        {"chunks", chunk_count},
                        {"nonce", format::kChunkingNonce},
                        {"plain_chunk_bytes", plain_chunk_bytes}};
  header["cipher"] = format::kCipherName;
  header["kdf"] = {{"alg", format::kKdfName},
                   {"iterations", std::uint64_t{iterations}},
                   {"salt_b64", base64_encode(salt)}};
  header["media"] = {{"len", media_len}, {"mime", options.mime}, {"sha256", media_sha256}};
  header["v"] = std::uint64_t{format::kVersion};
  if (options.proof) header["proof"] = *options.proof;
  return header;
}

// The canonical texts of the header and the inner meta.
struct PackageTexts {
  std::string header;
  std::string inner_meta;
};

tl::expected<PackageTexts, std::string> package_texts(const Json& header, const PackageOptions& options) {
  auto header_text = to_canonical_json(header);
  if (!header_text) return tl::make_unexpected(header_text.error());
  // The reader refuses a longer header, so never write one.
  if (header_text->size() > format::kMaxHeaderBytes) return tl::make_unexpected(std::string(kProofRecordTooLarge));
  if (options.attest && !options.proof) return tl::make_unexpected(std::string(kAttestNeedsProof));
  Json inner_meta = build_inner_meta(options);
  if (options.attest) inner_meta["attest"] = *options.attest;
  auto inner_text = to_canonical_json(inner_meta);
  if (!inner_text) return tl::make_unexpected(inner_text.error());
  if (inner_text->size() > format::kMaxInnerMetaBytes) return tl::make_unexpected(std::string(kInnerMetaTooLong));
  return PackageTexts{std::move(*header_text), std::move(*inner_text)};
}

// What the package key comes from: the caller's derived key's inputs, or the given or fresh unlock
// key and salt. Cheap; the derivation itself waits until every other check has passed.
struct KeyInputs {
  std::string unlock_key;
  PackageSalt salt{};
  std::uint32_t iterations = 0;
};

tl::expected<KeyInputs, std::string> choose_key_inputs(const PackageOptions& options) {
  if (options.package_key) {
    const PackageKey& given = *options.package_key;
    if ((options.unlock_key && *options.unlock_key != given.unlock_key) || (options.salt && *options.salt != given.salt) ||
        (options.iterations && *options.iterations != given.iterations)) {
      return tl::make_unexpected(std::string(kPackageKeyMismatch));
    }
    return KeyInputs{given.unlock_key, given.salt, given.iterations};
  }
  KeyInputs inputs;
  inputs.iterations = options.iterations.value_or(format::kDefaultIterations);
  if (options.salt) {
    inputs.salt = *options.salt;
  } else if (!fill_random(inputs.salt)) {
    return tl::make_unexpected(std::string(kRandomSourceFailed));
  }
  if (options.unlock_key) {
    inputs.unlock_key = *options.unlock_key;
  } else if (auto drawn = generate_unlock_key()) {
    inputs.unlock_key = std::move(*drawn);
  } else {
    return tl::make_unexpected(drawn.error());
  }
  return inputs;
}

// The caller's derived key, or the key of `inputs` derived now.
tl::expected<PackageKey, std::string> package_key_for(const PackageOptions& options, const KeyInputs& inputs) {
  if (!options.package_key) return derive_package_key(inputs.unlock_key, inputs.salt, inputs.iterations);
  if (inputs.iterations == 0 || inputs.iterations > format::kMaxIterations) {
    return tl::make_unexpected(std::string(kTooManyIterations));
  }
  return *options.package_key;
}

// The chunk cipher under the package key, bound to a header that hashes to `header_sha256`.
tl::expected<ChunkCipher, std::string> package_cipher(const PackageKey& key, std::uint64_t chunk_count,
                                                      const Sha256Digest& header_sha256) {
  auto cipher = ChunkCipher::create(ChunkCipher::Mode::Seal, ByteView(key.key), chunk_count, header_sha256);
  if (!cipher) return tl::make_unexpected(std::string(kEncryptionFailed));
  return std::move(*cipher);
}

// Writes the preamble, the header and chunk 0; the bytes written.
tl::expected<std::uint64_t, std::string> write_front(ChunkCipher& cipher, PackageTexts& texts, const ByteSink& sink) {
  std::string front(format::kMagic);
  append_big_endian<2>(front, format::kVersion);
  append_big_endian<4>(front, texts.header.size());
  front += texts.header;
  if (auto written = sink(as_bytes(front)); !written) return tl::make_unexpected(written.error());
  auto written = write_chunk(cipher, 0, format::kKindInnerMeta, 0, mutable_bytes(texts.inner_meta), sink);
  if (!written) return tl::make_unexpected(written.error());
  return front.size() + *written;
}

// What tests set to reach inside a write (writer_test_hooks.h); both empty otherwise.
struct WriterHooks {
  const std::function<void()>& between_readings;
  const test_hooks::SegmentChange& change_checked_segment;
};

// The media as the first reading saw it.
struct MediaPlan {
  SegmentPlan segments;
  std::uint64_t media_len = 0;
  std::uint64_t chunk_count = 0;
  std::string sha256_hex;
  const std::vector<Sha256Digest>* segment_digests = nullptr;  // null: check the whole digest
  const test_hooks::SegmentChange* change_checked_segment = nullptr;  // tests only
};

using MediaPipeline = BatchPipeline<std::string>;

std::uint64_t media_chunk_length(const MediaPlan& plan, std::uint64_t offset) {
  return std::min(plan.segments.chunk_bytes, plan.media_len - offset);
}

// The producer of the second reading, on its own thread: reads the media chunks 1 to N-1 in order,
// one segment per batch, then checks that the original ends after them.
void read_media(MediaPipeline& pipeline, const ByteSource& source, const MediaPlan& plan) {
  std::uint64_t index = 1;
  std::uint64_t offset = 0;
  while (index < plan.chunk_count) {
    Batch* batch = pipeline.take_free();
    if (batch == nullptr) return;  // the sealing side has failed
    std::optional<std::string> failure;
    while (index < plan.chunk_count && batch->chunks.size() < plan.segments.chunks_per_segment) {
      const BatchChunk chunk{index, offset, batch->used, static_cast<std::uint32_t>(media_chunk_length(plan, offset)), {}};
      if (batch->bytes.size() - batch->used < chunk.length) pipeline_invariant_broken("a segment larger than a batch");
      auto got = read_fully(source, batch->bytes_of(chunk));
      if (!got || *got < chunk.length) {
        failure = got ? std::string(kOriginalChanged) : got.error();
        break;
      }
      batch->chunks.push_back(chunk);
      batch->used += chunk.length;
      offset += chunk.length;
      ++index;
    }
    // A part of a segment would only fail its check, hiding a read error behind "changed": the
    // failure itself is what the consumer must see next.
    if (failure) batch->clear();
    pipeline.submit(batch);
    if (failure) return pipeline.finish(std::move(failure));
  }
  std::uint8_t extra = 0;
  auto got = source(std::span<std::uint8_t>(&extra, 1));
  if (!got) return pipeline.finish(got.error());
  pipeline.finish(*got != 0 ? std::optional<std::string>(kOriginalChanged) : std::nullopt);
}

// Seals a batch's chunks in place, keeping their tags; marks the first chunk the cipher refused.
void seal_batch(Batch& batch, ChunkCipher& cipher) {
  for (BatchChunk& chunk : batch.chunks) {
    if (!cipher.seal(chunk.index, format::kKindMedia, chunk.media_offset, batch.bytes_of(chunk), chunk.tag)) {
      batch.failed_chunk = chunk.index;
      return;
    }
  }
}

// A worker of the second reading: holds the segment against the first reading's digest of it and
// seals it only when they agree. A short last segment hashes differently from a full one, so a
// file that shrank or grew inside a segment differs here too.
void check_and_seal(Batch& batch, ChunkCipher& cipher, const MediaPlan& plan) {
  const std::uint64_t segment = (batch.chunks.front().index - 1) / plan.segments.chunks_per_segment;
  hash_segment(batch);
  if (segment >= plan.segment_digests->size() || batch.digest != (*plan.segment_digests)[segment]) {
    batch.differs = true;
    return;
  }
  if (plan.change_checked_segment != nullptr && *plan.change_checked_segment) {
    (*plan.change_checked_segment)(segment, std::span<std::uint8_t>(batch.bytes.data(), batch.used));
  }
  seal_batch(batch, cipher);
}

// The digest of a second reading that has no segment digests to go by. Its one worker takes the
// batches in the order they were read, so the chunks reach it in media order; the consumer reads it
// only after the last batch passed.
struct SecondDigest {
  Sha256 digest;
  std::uint64_t next_index = 1;

  void add(Batch& batch) {
    for (const BatchChunk& chunk : batch.chunks) {
      if (chunk.index != next_index++) pipeline_invariant_broken("media chunk hashed out of order");
      digest.update(ByteView(batch.bytes_of(chunk)));
    }
  }
};

// The 32-byte head of a sealed chunk: length, nonce and tag.
using ChunkHead = std::array<std::uint8_t, format::kChunkHeadSize>;

ChunkHead chunk_head(std::uint64_t index, std::size_t length, const ChunkTag& tag) {
  ChunkHead head{};
  put_big_endian<4>(head.data(), length);
  const ChunkNonce nonce = chunk_nonce(index);
  std::memcpy(head.data() + 4, nonce.data(), nonce.size());
  std::memcpy(head.data() + 4 + nonce.size(), tag.data(), tag.size());
  return head;
}

// The calling thread's side of the second reading: takes the batches in media order and writes
// their sealed chunks, each head beside its ciphertext in one gathered write per batch. With one
// cipher it seals the chunks itself, and at the end holds the whole second digest against the
// first; the bytes written, or the first error in chunk order (the reading side's included).
class SealedWriter {
 public:
  SealedWriter(BufferedWriter& writer, std::size_t max_chunks) : writer_(writer) {
    heads_.reserve(max_chunks);
    parts_.reserve(2 * max_chunks);
  }

  tl::expected<std::uint64_t, std::string> run(MediaPipeline& pipeline, const MediaPlan& plan, ChunkCipher* cipher,
                                               SecondDigest* second) {
    std::uint64_t package_bytes = 0;
    for (;;) {
      const MediaPipeline::Next next = pipeline.next();
      if (next.batch == nullptr) {
        if (next.failure) return tl::make_unexpected(*next.failure);
        if (second != nullptr && second->digest.finish_hex() != plan.sha256_hex) {
          return tl::make_unexpected(std::string(kOriginalChanged));
        }
        return package_bytes;
      }
      if (cipher != nullptr) seal_batch(*next.batch, *cipher);
      auto written = write_batch(*next.batch);
      if (!written) return tl::make_unexpected(written.error());
      package_bytes += *written;
      pipeline.release(next.batch);
    }
  }

 private:
  tl::expected<std::uint64_t, std::string> write_batch(Batch& batch) {
    if (batch.differs) return tl::make_unexpected(std::string(kOriginalChanged));
    if (batch.failed_chunk) return tl::make_unexpected(std::string(kEncryptionFailed));
    heads_.clear();
    parts_.clear();
    std::uint64_t bytes = 0;
    for (const BatchChunk& chunk : batch.chunks) {
      if (chunk.index != next_index_++) pipeline_invariant_broken("media chunk written out of order");
      heads_.push_back(chunk_head(chunk.index, chunk.length, chunk.tag));
      parts_.push_back(iovec{heads_.back().data(), heads_.back().size()});
      parts_.push_back(iovec{batch.bytes.data() + chunk.at, chunk.length});
      bytes += format::kChunkHeadSize + chunk.length;
    }
    if (auto written = writer_.write_gathered(parts_); !written) return tl::make_unexpected(written.error());
    return bytes;
  }

  BufferedWriter& writer_;
  std::vector<ChunkHead> heads_;  // reserved up front: parts_ points into it
  std::vector<iovec> parts_;
  std::uint64_t next_index_ = 1;
};

// Batches in flight on a reading that seals: enough that every worker has one while the reading
// thread fills and the calling thread empties others.
std::size_t batches_in_flight(std::size_t workers) { return workers + 4; }

// The second reading: seals the media chunks 1 to N-1 from `source` and checks that the original
// still has exactly the bytes of the first reading; the bytes written. One thread reads; with
// segment digests, one worker per cipher checks and seals; without them, one worker hashes the
// whole file in order and the calling thread seals. The calling thread writes.
tl::expected<std::uint64_t, std::string> write_media_chunks(const ByteSource& source, std::vector<ChunkCipher>& ciphers,
                                                            const MediaPlan& plan, BufferedWriter& writer) {
  const std::uint64_t batch_bytes = std::clamp<std::uint64_t>(plan.media_len, 1, plan.segments.segment_bytes());
  const bool by_segment = plan.segment_digests != nullptr;
  const std::size_t workers = by_segment ? ciphers.size() : 1;
  MediaPipeline pipeline(batches_in_flight(workers), batch_bytes, plan.segments.chunks_per_segment);
  SecondDigest second;
  std::function<void(Batch&, std::size_t)> work;
  if (by_segment) {
    work = [&](Batch& batch, std::size_t worker) { check_and_seal(batch, ciphers[worker], plan); };
  } else {
    work = [&](Batch& batch, std::size_t) { second.add(batch); };
  }
  std::string refused;
  if (!pipeline.start([&] { read_media(pipeline, source, plan); }, workers, std::move(work), refused)) {
    return tl::make_unexpected(refused);
  }
  SealedWriter sealed(writer, plan.segments.chunks_per_segment);
  if (by_segment) return sealed.run(pipeline, plan, nullptr, nullptr);
  return sealed.run(pipeline, plan, &ciphers.front(), &second);
}

// How many threads seal at once: hashing and sealing a segment take about three times as long as
// writing it, so three keep the writing thread busy; more were measured to slow the write, as they
// take memory bandwidth and cores from the reading and writing threads.
std::size_t sealing_worker_count(const MediaPlan& plan) {
  constexpr std::size_t kMaxSealingWorkers = 3;
  if (plan.segment_digests == nullptr) return 1;  // the calling thread seals
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  const std::uint64_t segments = plan.media_len / plan.segments.segment_bytes() + 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>({kMaxSealingWorkers, cores - 1, segments}));
}

// The package key, derived on a thread of its own while the original is read the first time;
// taken only once every check before it has passed. Joined before it goes out of scope.
class KeyDerivation {
 public:
  KeyDerivation(const PackageOptions& options, KeyInputs inputs) : options_(options), inputs_(std::move(inputs)) {
    if (options_.package_key) return;  // nothing to derive
    try {
      thread_ = std::thread([this] { result_ = package_key_for(options_, inputs_); });
    } catch (const std::system_error&) {
      // Derived in take() on the calling thread instead.
    }
  }
  KeyDerivation(const KeyDerivation&) = delete;
  KeyDerivation& operator=(const KeyDerivation&) = delete;
  ~KeyDerivation() {
    if (thread_.joinable()) thread_.join();
  }

  const KeyInputs& inputs() const { return inputs_; }
  KeyInputs& inputs() { return inputs_; }

  tl::expected<PackageKey, std::string> take() {
    if (thread_.joinable()) thread_.join();
    if (!result_) result_ = package_key_for(options_, inputs_);
    return std::move(*result_);
  }

 private:
  const PackageOptions& options_;
  KeyInputs inputs_;
  std::optional<tl::expected<PackageKey, std::string>> result_;
  std::thread thread_;
};

// One cipher per sealing worker, all under the package key and bound to the header's digest.
tl::expected<std::vector<ChunkCipher>, std::string> package_ciphers(const PackageKey& key, std::uint64_t chunk_count,
                                                                    const Sha256Digest& header_sha256,
                                                                    std::size_t count) {
  std::vector<ChunkCipher> ciphers;
  ciphers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto cipher = package_cipher(key, chunk_count, header_sha256);
    if (!cipher) return tl::make_unexpected(cipher.error());
    ciphers.push_back(std::move(*cipher));
  }
  return ciphers;
}

// The original read once for its digest (or its measurement taken from known_media) and once more
// to seal it, checked against the first reading on the way.
tl::expected<WrittenPackage, std::string> write_in_two_readings(const std::filesystem::path& original,
                                                                const std::filesystem::path& output,
                                                                const PackageOptions& options,
                                                                const WriterHooks& hooks) {
  const std::uint64_t plain_chunk_bytes = options.plain_chunk_bytes.value_or(format::kDefaultPlainChunkBytes);
  const SegmentPlan segments = segment_plan(plain_chunk_bytes);
  std::optional<UniqueFd> first_file;
  if (!options.known_media) {
    auto opened = open_regular_file(original);
    if (!opened) return tl::make_unexpected(opened.error());
    first_file = std::move(*opened);
  }
  auto key_inputs = choose_key_inputs(options);
  std::optional<KeyDerivation> derivation;
  if (key_inputs) derivation.emplace(options, std::move(*key_inputs));

  tl::expected<FirstReading, std::string> first_reading =
      options.known_media ? first_reading_of(*options.known_media, plain_chunk_bytes)
                          : digest_file(first_file->get(), segments);
  first_file.reset();
  if (!first_reading) return tl::make_unexpected(first_reading.error());
  const std::uint64_t media_len = first_reading->length;
  auto temporary_path = temporary_path_for(output);
  if (!temporary_path) return tl::make_unexpected(temporary_path.error());

  auto source_file = open_regular_file(original);
  if (!source_file) return tl::make_unexpected(source_file.error());
  expect_sequential_reading(source_file->get());
  auto temporary = TemporaryFile::create(std::move(*temporary_path));
  if (!temporary) return tl::make_unexpected(temporary.error());

  if (plain_chunk_bytes < 1 || plain_chunk_bytes > format::kMaxPlainChunkBytes) {
    return tl::make_unexpected(std::string(kUnsupportedChunkSize));
  }
  if (!key_inputs) return tl::make_unexpected(key_inputs.error());
  const std::uint64_t chunk_count = format::chunk_count(media_len, plain_chunk_bytes).value_or(UINT64_MAX);
  if (chunk_count > UINT32_MAX) return tl::make_unexpected(std::string(kFileTooLarge));

  const KeyInputs& inputs = derivation->inputs();
  const Json header = build_header(chunk_count, plain_chunk_bytes, inputs.iterations, ByteView(inputs.salt),
                                   media_len, first_reading->sha256_hex, options);
  auto texts = package_texts(header, options);
  if (!texts) return tl::make_unexpected(texts.error());
  auto key = derivation->take();
  if (!key) return tl::make_unexpected(key.error());
  const MediaPlan plan{segments, media_len, chunk_count, first_reading->sha256_hex,
                       first_reading->segment_digests ? &*first_reading->segment_digests : nullptr,
                       &hooks.change_checked_segment};
  auto ciphers = package_ciphers(*key, chunk_count, sha256(std::string_view(texts->header)), sealing_worker_count(plan));
  if (!ciphers) return tl::make_unexpected(ciphers.error());

  BufferedWriter writer(temporary->fd());
  auto front = write_front(ciphers->front(), *texts, writer.as_sink());
  if (!front) return tl::make_unexpected(front.error());
  if (hooks.between_readings) hooks.between_readings();
  auto media = write_media_chunks(buffered_source(fd_source(source_file->get()), kIoBufferBytes), *ciphers, plan, writer);
  if (!media) return tl::make_unexpected(media.error());

  if (auto finished = writer.finish(); !finished) return tl::make_unexpected(finished.error());
  if (auto committed = temporary->commit(output); !committed) return tl::make_unexpected(committed.error());
  WrittenPackage written{std::move(derivation->inputs().unlock_key), first_reading->sha256_hex, media_len,
                         *front + *media, media_len < kBrowserMediaLimit, std::nullopt};
  if (!options.known_media) written.measured = measured_by(std::move(*first_reading), plain_chunk_bytes);
  return written;
}

// ---- The writer that hashes the original while it seals it ----
//
// The header carries the original's digest and every chunk's associated data carries the header's
// digest, so a writer that followed the layout step by step could seal nothing before it had read
// the whole original once. This one reads it once while sealing: each media chunk is sealed under a
// stand-in header digest of zeros and written at its place with an empty tag field; when the last
// chunk is read the digest is known, the real header and chunk 0 are written in front and each
// stand-in tag is moved onto the real header (header_rebinding.h) and written in. Only then does the
// temporary file get its name, and the original is read a second time, segment by segment on
// several threads, against the digests the first reading kept: a change between the two readings
// still fails the write.

// The stand-in tags wait in memory (16 bytes each) until the digest is known; packages of more
// chunks than this (256 GiB at 1 MiB chunks) are written in two readings instead.
constexpr std::uint64_t kMaxDeferredTags = std::uint64_t{1} << 18;

// How many threads seal while the calling thread hashes: a worker hashes its segment, seals it and
// writes it, which takes about twice as long as the whole-file digest of the same bytes; a fourth
// keeps the digest from ever waiting on a worker.
constexpr std::size_t kMaxHashingWriteWorkers = 4;
// How many threads read the original the second time, each a segment at a time: the check is all
// hashing, which spreads over cores (a 1 GiB check took about 0.11 s on eight and less on sixteen);
// never more threads than cores.
constexpr std::size_t kMaxCheckingThreads = 16;

// Where the parts of the package sit in its file.
struct PackageLayout {
  std::uint64_t front_bytes = 0;  // preamble, header and chunk 0
  std::uint64_t chunk_bytes = 0;  // the plain chunk size P
  std::uint64_t chunk_at(std::uint64_t index) const {
    return front_bytes + (index - 1) * (format::kChunkHeadSize + chunk_bytes);
  }
};

using SealedBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// What the sealing workers share: where they write, and the stand-in tags by chunk index.
struct DeferredSealing {
  int fd = -1;
  PackageLayout layout;
  std::vector<ChunkTag> tags;  // chunk i's at i - 1; each written by the one worker that seals it
  std::vector<SealedBuffer> buffers;  // one per worker
};

// A worker of the hashing write: keeps its segment's digest, seals the segment's chunks out of place
// (the plaintext stays for the whole-file digest) under the stand-in header, and writes them at their
// place with their tag fields left zero.
void hash_seal_and_write(Batch& batch, ChunkCipher& cipher, DeferredSealing& sealing, std::size_t worker,
                         const MediaPlan& plan) {
  hash_segment(batch);
  if (plan.change_checked_segment != nullptr && *plan.change_checked_segment) {
    const std::uint64_t segment = (batch.chunks.front().index - 1) / plan.segments.chunks_per_segment;
    (*plan.change_checked_segment)(segment, std::span<std::uint8_t>(batch.bytes.data(), batch.used));
  }
  SealedBuffer& out = sealing.buffers[worker];
  std::size_t at = 0;
  for (const BatchChunk& chunk : batch.chunks) {
    const ChunkHead head = chunk_head(chunk.index, chunk.length, ChunkTag{});
    std::memcpy(out.data() + at, head.data(), head.size());
    at += head.size();
    if (!cipher.seal(chunk.index, format::kKindMedia, chunk.media_offset, batch.bytes_of(chunk), out.data() + at,
                     sealing.tags[chunk.index - 1])) {
      batch.failed_chunk = chunk.index;
      return;
    }
    at += chunk.length;
  }
  auto written = write_at(sealing.fd, ByteView(out.data(), at), sealing.layout.chunk_at(batch.chunks.front().index));
  if (!written) batch.write_error = written.error();
}

// The calling thread's side of the hashing write: the whole-file digest over the batches in media
// order, and writeback started as the package fills; the first failure in chunk order.
tl::expected<FirstReading, std::string> digest_sealed_batches(MediaPipeline& pipeline, const PackageLayout& layout,
                                                              BackgroundWriteback& writeback) {
  Sha256 hasher;
  FirstReading reading;
  reading.segment_digests.emplace();
  std::uint64_t hinted = 0;
  for (;;) {
    const MediaPipeline::Next next = pipeline.next();
    if (next.batch == nullptr) {
      if (next.failure) return tl::make_unexpected(*next.failure);
      break;
    }
    const Batch& batch = *next.batch;
    if (batch.failed_chunk) return tl::make_unexpected(std::string(kEncryptionFailed));
    if (batch.write_error) return tl::make_unexpected(*batch.write_error);
    hasher.update(batch.bytes.data(), batch.used);
    reading.length += batch.used;
    reading.segment_digests->push_back(batch.digest);
    const std::uint64_t end = layout.chunk_at(batch.chunks.back().index + 1);
    if (end - hinted >= kWritebackStep) {
      writeback.written_up_to(end);
      hinted = end;
    }
    pipeline.release(next.batch);
  }
  reading.sha256_hex = hasher.finish_hex();
  return reading;
}

// Never more sealing workers than segments, and two cores left for the reading and hashing threads.
std::size_t hashing_write_workers(const MediaPlan& plan) {
  const std::size_t cores = std::max(3u, std::thread::hardware_concurrency());
  const std::uint64_t segments = plan.segments.segment_count(plan.media_len);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(std::min<std::uint64_t>(kMaxHashingWriteWorkers, cores - 2),
                                                             1, std::max<std::uint64_t>(segments, 1)));
}

// The first reading: media chunks 1 to N-1 read in order, sealed under the stand-in header and
// written at their places; what it saw of the original.
tl::expected<FirstReading, std::string> seal_while_hashing(int source_fd, std::vector<ChunkCipher>& ciphers,
                                                           const MediaPlan& plan, DeferredSealing& sealing) {
  const std::uint64_t batch_bytes = std::clamp<std::uint64_t>(plan.media_len, 1, plan.segments.segment_bytes());
  const std::size_t workers = ciphers.size();
  sealing.buffers.assign(workers, SealedBuffer(batch_bytes + plan.segments.chunks_per_segment * format::kChunkHeadSize));
  BackgroundWriteback writeback(sealing.fd);
  MediaPipeline pipeline(batches_in_flight(workers), batch_bytes, plan.segments.chunks_per_segment);
  const ByteSource source = buffered_source(fd_source(source_fd), kIoBufferBytes);
  std::string refused;
  if (!pipeline.start([&] { read_media(pipeline, source, plan); }, workers,
                      [&](Batch& batch, std::size_t worker) {
                        hash_seal_and_write(batch, ciphers[worker], sealing, worker, plan);
                      },
                      refused)) {
    return tl::make_unexpected(refused);
  }
  auto reading = digest_sealed_batches(pipeline, sealing.layout, writeback);
  pipeline.stop_and_join();
  writeback.stop();
  return reading;
}

// Writes the real front (preamble, header, chunk 0) and moves every stand-in tag onto the header.
tl::expected<std::uint64_t, std::string> write_front_and_tags(const PackageKey& key, std::uint64_t chunk_count,
                                                             PackageTexts& texts, const MediaPlan& plan,
                                                             DeferredSealing& sealing) {
  const Sha256Digest header_sha256 = sha256(std::string_view(texts.header));
  auto cipher = package_cipher(key, chunk_count, header_sha256);
  if (!cipher) return tl::make_unexpected(cipher.error());
  std::string front;
  const ByteSink to_front = [&](ByteView bytes) -> tl::expected<void, std::string> {
    front.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  auto front_bytes = write_front(*cipher, texts, to_front);
  if (!front_bytes) return front_bytes;
  if (*front_bytes != sealing.layout.front_bytes) pipeline_invariant_broken("the header changed its length");
  auto written = write_at(sealing.fd, as_bytes(front), 0);
  if (!written) return tl::make_unexpected(written.error());

  auto rebinding = HeaderRebinding::create(ByteView(key.key), header_sha256);
  if (!rebinding) return tl::make_unexpected(std::string(kEncryptionFailed));
  constexpr std::size_t kTagAt = format::kChunkHeadSize - format::kTagSize;
  for (std::uint64_t index = 1; index < chunk_count; ++index) {
    ChunkTag& tag = sealing.tags[index - 1];
    rebinding->rebind(tag, static_cast<std::uint32_t>(media_chunk_length(plan, (index - 1) * plan.segments.chunk_bytes)));
    written = write_at(sealing.fd, ByteView(tag), sealing.layout.chunk_at(index) + kTagAt);
    if (!written) return tl::make_unexpected(written.error());
  }
  return *front_bytes;
}

// The second reading: the original opened again and every segment read at its place on several
// threads and held against the first reading's digest of it; then nothing may follow the media.
tl::expected<void, std::string> check_second_reading(const std::filesystem::path& original, const MediaPlan& plan) {
  auto file = open_regular_file(original);
  if (!file) return tl::make_unexpected(file.error());
  const int fd = file->get();
  const std::vector<Sha256Digest>& digests = *plan.segment_digests;
  std::atomic<std::uint64_t> next_segment{0};
  std::mutex failure_mutex;
  std::optional<std::string> failure;
  const auto check_segments = [&](std::size_t) {
    SealedBuffer buffer(plan.segments.segment_bytes());
    for (;;) {
      const std::uint64_t segment = next_segment++;
      if (segment >= digests.size()) return;
      const std::uint64_t offset = segment * plan.segments.segment_bytes();
      const std::size_t expected = std::min<std::uint64_t>(plan.segments.segment_bytes(), plan.media_len - offset);
      auto got = read_at(fd, std::span<std::uint8_t>(buffer.data(), expected), offset);
      std::optional<std::string> found;
      if (!got) {
        found = got.error();
      } else if (*got != expected || sha256(ByteView(buffer.data(), expected)) != digests[segment]) {
        found = kOriginalChanged;
      }
      if (found) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(found);
        next_segment = digests.size();  // the others stop at their next segment
        return;
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  run_on_threads(std::min<std::size_t>({kMaxCheckingThreads, cores, std::max<std::size_t>(digests.size(), 1)}),
                 check_segments);
  if (failure) return tl::make_unexpected(*failure);
  std::uint8_t extra = 0;
  auto got = read_at(fd, std::span<std::uint8_t>(&extra, 1), plan.media_len);
  if (!got) return tl::make_unexpected(got.error());
  if (*got != 0) return tl::make_unexpected(std::string(kOriginalChanged));
  return {};
}

// The length of the open regular file `fd`.
tl::expected<std::uint64_t, std::string> file_length(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return tl::make_unexpected(system_error_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

tl::expected<WrittenPackage, std::string> write_while_hashing(const std::filesystem::path& original,
                                                              const std::filesystem::path& output,
                                                              const PackageOptions& options, const WriterHooks& hooks) {
  const std::uint64_t plain_chunk_bytes = options.plain_chunk_bytes.value_or(format::kDefaultPlainChunkBytes);
  auto source_file = open_regular_file(original);
  if (!source_file) return tl::make_unexpected(source_file.error());
  auto expected_len = file_length(source_file->get());
  if (!expected_len) return tl::make_unexpected(expected_len.error());
  if (plain_chunk_bytes < 1 || plain_chunk_bytes > format::kMaxPlainChunkBytes) {
    return tl::make_unexpected(std::string(kUnsupportedChunkSize));
  }
  const std::uint64_t media_len = *expected_len;
  const std::uint64_t chunk_count = format::chunk_count(media_len, plain_chunk_bytes).value_or(UINT64_MAX);
  if (chunk_count > kMaxDeferredTags) {
    source_file->reset();
    return write_in_two_readings(original, output, options, hooks);
  }
  auto key_inputs = choose_key_inputs(options);
  if (!key_inputs) return tl::make_unexpected(key_inputs.error());
  KeyDerivation derivation(options, std::move(*key_inputs));
  const KeyInputs& inputs = derivation.inputs();
  auto temporary_path = temporary_path_for(output);
  if (!temporary_path) return tl::make_unexpected(temporary_path.error());

  // The header as it will be but for the digest, which has the same length in every package.
  const std::string stand_in_digest(64, '0');
  const Json stand_in_header = build_header(chunk_count, plain_chunk_bytes, inputs.iterations, ByteView(inputs.salt),
                                            media_len, stand_in_digest, options);
  auto stand_in_texts = package_texts(stand_in_header, options);
  if (!stand_in_texts) return tl::make_unexpected(stand_in_texts.error());
  auto temporary = TemporaryFile::create_unnamed(std::move(*temporary_path));
  if (!temporary) return tl::make_unexpected(temporary.error());
  auto key = derivation.take();
  if (!key) return tl::make_unexpected(key.error());

  const SegmentPlan segments = segment_plan(plain_chunk_bytes);
  MediaPlan plan{segments, media_len, chunk_count, {}, nullptr, &hooks.change_checked_segment};
  DeferredSealing sealing;
  sealing.fd = temporary->fd();
  sealing.layout = PackageLayout{format::kPreambleSize + stand_in_texts->header.size() + format::kChunkHeadSize +
                                     stand_in_texts->inner_meta.size(),
                                 plain_chunk_bytes};
  sealing.tags.resize(chunk_count - 1);
  auto ciphers = package_ciphers(*key, chunk_count, Sha256Digest{}, hashing_write_workers(plan));
  if (!ciphers) return tl::make_unexpected(ciphers.error());
  expect_sequential_reading(source_file->get());
  auto first_reading = seal_while_hashing(source_file->get(), *ciphers, plan, sealing);
  source_file->reset();
  if (!first_reading) return tl::make_unexpected(first_reading.error());

  const Json header = build_header(chunk_count, plain_chunk_bytes, inputs.iterations, ByteView(inputs.salt), media_len,
                                   first_reading->sha256_hex, options);
  auto texts = package_texts(header, options);
  if (!texts) return tl::make_unexpected(texts.error());
  auto front = write_front_and_tags(*key, chunk_count, *texts, plan, sealing);
  if (!front) return tl::make_unexpected(front.error());
  // Named and on disk before the second reading: nothing is written after it, and a change made
  // once the temporary file shows is a change between the readings.
  if (auto flushed = temporary->name_and_flush(); !flushed) return tl::make_unexpected(flushed.error());

  if (hooks.between_readings) hooks.between_readings();
  plan.segment_digests = &*first_reading->segment_digests;
  if (auto checked = check_second_reading(original, plan); !checked) return tl::make_unexpected(checked.error());
  if (auto committed = temporary->commit(output); !committed) return tl::make_unexpected(committed.error());
  const std::uint64_t package_len = *front + (chunk_count - 1) * format::kChunkHeadSize + media_len;
  WrittenPackage written{std::move(derivation.inputs().unlock_key), first_reading->sha256_hex, media_len, package_len,
                         media_len < kBrowserMediaLimit, std::nullopt};
  written.measured = measured_by(std::move(*first_reading), plain_chunk_bytes);
  return written;
}

}  // namespace

PackageOptions new_package_options(std::string mime, std::string title, std::string description,
                                   std::string download_name) {
  PackageOptions options;
  options.mime = std::move(mime);
  options.title = std::move(title);
  options.description = std::move(description);
  options.download_name = std::move(download_name);
  return options;
}

Json build_inner_meta(const PackageOptions& options) {
  return Json{{"description", options.description},
              {"download_name", options.download_name},
              {"title", options.title}};
}

tl::expected<std::uint64_t, std::string> write_chunk(ChunkCipher& cipher, std::uint64_t index, std::uint8_t kind,
                                                     std::uint64_t offset, std::span<std::uint8_t> plaintext,
                                                     const ByteSink& out) {
  ChunkTag tag;
  if (plaintext.size() > UINT32_MAX || !cipher.seal(index, kind, offset, plaintext, tag)) {
    return tl::make_unexpected(std::string(kEncryptionFailed));
  }
  const ChunkHead head = chunk_head(index, plaintext.size(), tag);
  if (auto written = out(ByteView(head)); !written) return tl::make_unexpected(written.error());
  if (auto written = out(ByteView(plaintext)); !written) return tl::make_unexpected(written.error());
  return format::kChunkHeadSize + plaintext.size();
}

tl::expected<KnownMedia, std::string> measure_media(int fd, std::uint64_t plain_chunk_bytes) {
  auto reading = digest_file(fd, segment_plan(plain_chunk_bytes));
  if (!reading) return tl::make_unexpected(reading.error());
  return measured_by(std::move(*reading), plain_chunk_bytes);
}

tl::expected<WrittenPackage, std::string> write_proof_package(const std::filesystem::path& original,
                                                              const std::filesystem::path& output,
                                                              const PackageOptions& options) {
  return test_hooks::write_proof_package(original, output, options, {}, {});
}

tl::expected<WrittenPackage, std::string> test_hooks::write_proof_package(const std::filesystem::path& original,
                                                                          const std::filesystem::path& output,
                                                                          const PackageOptions& options,
                                                                          const std::function<void()>& between_readings) {
  return write_proof_package(original, output, options, between_readings, {});
}

tl::expected<WrittenPackage, std::string> test_hooks::write_proof_package(const std::filesystem::path& original,
                                                                          const std::filesystem::path& output,
                                                                          const PackageOptions& options,
                                                                          const std::function<void()>& between_readings,
                                                                          const SegmentChange& change_checked_segment) {
  const WriterHooks hooks{between_readings, change_checked_segment};
  if (options.known_media) return write_in_two_readings(original, output, options, hooks);
  return write_while_hashing(original, output, options, hooks);
}


}  // namespace kvxproof
