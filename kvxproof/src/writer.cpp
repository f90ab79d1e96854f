#include "kvxproof/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "big_endian.h"
#include "chunk_pipeline.h"
#include "kvxproof/crypto.h"
#include "record_text.h"
#include "system_error_text.h"
#include "unique_fd.h"

namespace kvxproof {
namespace {

constexpr std::size_t kIoBufferBytes = 1024 * 1024;
constexpr std::size_t kTempNameRandomBytes = 8;
constexpr const char* kFallbackFileName = "proof.kvxproof";
constexpr const char* kPartialSuffix = ".partial";

template <std::size_t N>
void append_big_endian(std::string& out, std::uint64_t value) {
  for (std::size_t i = 0; i < N; ++i) out += static_cast<char>(value >> (8 * (N - 1 - i)));
}

std::span<std::uint8_t> mutable_bytes(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// The SHA-256 and length of a file, read once from start to end.
struct FileDigest {
  std::string sha256_hex;
  std::uint64_t length = 0;
};

// Reading runs ahead of hashing by this many 1 MiB batches, on both readings of the original.
constexpr std::size_t kBatchesInFlight = 4;

using ReadPipeline = BatchPipeline<std::string>;

// Both readings go through the original once from start to end: a larger read-ahead keeps the
// reading thread ahead of the hashing and sealing ones. Only a hint; a refusal changes nothing.
void expect_sequential_reading(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

// The producer of the first reading: the whole file in order, one batch at a time.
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

// The first reading: one thread reads the file while the calling one hashes it, so that the copy
// out of the page cache and SHA-256 overlap.
tl::expected<FileDigest, std::string> digest_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return tl::make_unexpected(file.error());
  expect_sequential_reading(file->get());
  const ByteSource source = fd_source(file->get());
  ReadPipeline pipeline(kBatchesInFlight, kIoBufferBytes, 1);
  std::string refused;
  if (!pipeline.start([&] { read_whole_file(pipeline, source); }, 0, {}, refused)) {
    return tl::make_unexpected(refused);
  }
  Sha256 hasher;
  FileDigest digest;
  for (;;) {
    const ReadPipeline::Next next = pipeline.next();
    if (next.batch == nullptr) {
      if (next.failure) return tl::make_unexpected(*next.failure);
      break;
    }
    hasher.update(next.batch->bytes.data(), next.batch->used);
    digest.length += next.batch->used;
    pipeline.release(next.batch);
  }
  digest.sha256_hex = hasher.finish_hex();
  return digest;
}

// The original's digest and length: as the caller measured them, or from a first reading.
tl::expected<FileDigest, std::string> first_reading_of(const std::filesystem::path& original,
                                                       const PackageOptions& options) {
  if (options.known_media) return FileDigest{options.known_media->sha256_hex, options.known_media->length};
  return digest_file(original);
}

// "." + target name + "." + 16 hex digits + ".partial", beside the target.
tl::expected<std::filesystem::path, std::string> temporary_path_for(const std::filesystem::path& output) {
  auto random = random_bytes(kTempNameRandomBytes);
  if (!random) return tl::make_unexpected(random.error());
  std::string name = output.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = kFallbackFileName;
  return output.parent_path() / ("." + name + "." + hex_encode(ByteView(*random)) + kPartialSuffix);
}

// The temporary package file: removed when its owner goes out of scope unless it was renamed.
class TemporaryFile {
 public:
  static tl::expected<TemporaryFile, std::string> create(std::filesystem::path path) {
    // A fresh random name: never reuse or follow whatever might already sit there.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return tl::make_unexpected(system_error_text(errno));
    return TemporaryFile(std::move(path), std::move(fd));
  }
  ~TemporaryFile() {
    if (!path_.empty()) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }
  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;

  int fd() const { return fd_.get(); }

  // Flushes to disk, closes and renames over `target`.
  tl::expected<void, std::string> commit(const std::filesystem::path& target) {
    if (::fsync(fd_.get()) != 0) return tl::make_unexpected(system_error_text(errno));
    if (auto closed = fd_.close(); !closed) return closed;
    if (::rename(path_.c_str(), target.c_str()) != 0) return tl::make_unexpected(system_error_text(errno));
    path_.clear();
    sync_folder(target.parent_path());
    return {};
  }

 private:
  TemporaryFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // Makes the rename itself durable; the package is already complete, so a failure is ignored.
  static void sync_folder(const std::filesystem::path& folder) {
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  }

  std::filesystem::path path_;  // empty once renamed
  UniqueFd fd_;
};

// Collects small writes into one buffer; writes as large as the buffer go straight through.
// Every few MiB it asks the kernel to start writing the new pages out, so that the flush before
// the rename finds little left to do and a large package does not pile up dirty pages.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd), sink_(fd_sink(fd)) { buffer_.reserve(kIoBufferBytes); }

  tl::expected<void, std::string> write(ByteView bytes) {
    if (buffer_.size() + bytes.size() > kIoBufferBytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= kIoBufferBytes) return write_through(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  tl::expected<void, std::string> flush() {
    if (buffer_.empty()) return {};
    auto written = write_through(ByteView(buffer_));
    buffer_.clear();
    return written;
  }

  ByteSink as_sink() {
    return [this](ByteView bytes) { return write(bytes); };
  }

 private:
  static constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

  tl::expected<void, std::string> write_through(ByteView bytes) {
    auto written = sink_(bytes);
    if (!written) return written;
    written_ += bytes.size();
    if (written_ - started_writeback_ >= kWritebackStep) {
      // Only a hint: a failure here shows again, and is reported, at the flush to disk.
      ::sync_file_range(fd_, static_cast<off_t>(started_writeback_), static_cast<off_t>(written_ - started_writeback_),
                        SYNC_FILE_RANGE_WRITE);
      started_writeback_ = written_;
    }
    return {};
  }

  int fd_;
  ByteSink sink_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t started_writeback_ = 0;
};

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

// The chunk cipher under the package key, bound to the stored header text.
tl::expected<ChunkCipher, std::string> package_cipher(const PackageKey& key, std::uint64_t chunk_count,
                                                      const std::string& header_text) {
  auto cipher = ChunkCipher::create(ChunkCipher::Mode::Seal, ByteView(key.key), chunk_count,
                                    sha256(std::string_view(header_text)));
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

// The media as the first reading saw it.
struct MediaPlan {
  std::uint64_t plain_chunk_bytes = 0;
  std::uint64_t media_len = 0;
  std::uint64_t chunk_count = 0;
  std::string sha256_hex;
};

// The second reading travels in batches of up to 1 MiB of media (at most this many chunks each).
constexpr std::size_t kBatchBytes = 1024 * 1024;
constexpr std::size_t kMaxChunksPerBatch = 4096;

using MediaPipeline = BatchPipeline<std::string>;

std::uint64_t media_chunk_length(const MediaPlan& plan, std::uint64_t offset) {
  return std::min(plan.plain_chunk_bytes, plan.media_len - offset);
}

// The producer of the second reading, on its own thread: reads the media chunks 1 to N-1 in order
// into batches, then checks that the original ends after them.
void read_media(MediaPipeline& pipeline, const ByteSource& source, const MediaPlan& plan) {
  std::uint64_t index = 1;
  std::uint64_t offset = 0;
  while (index < plan.chunk_count) {
    Batch* batch = pipeline.take_free();
    if (batch == nullptr) return;  // the sealing side has failed
    std::optional<std::string> failure;
    while (index < plan.chunk_count && !batch->full(media_chunk_length(plan, offset))) {
      const BatchChunk chunk{index, offset, batch->used, static_cast<std::uint32_t>(media_chunk_length(plan, offset)), {}};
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
    if (batch->chunks.empty() && !failure) pipeline_invariant_broken("a media chunk larger than a batch");
    pipeline.submit(batch);
    if (failure) return pipeline.finish(std::move(failure));
  }
  std::uint8_t extra = 0;
  auto got = source(std::span<std::uint8_t>(&extra, 1));
  if (!got) return pipeline.finish(got.error());
  pipeline.finish(*got != 0 ? std::optional<std::string>(kOriginalChanged) : std::nullopt);
}

// The digest of the second reading. Its one worker takes the batches in the order they were read,
// so the chunks reach it in media order; the consumer reads it only after the last batch passed.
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

// The consumer, on the calling thread: seals the chunks in order and writes them, then holds the
// second digest against the first; the bytes written, or the first error in chunk order (the
// reading side's included).
tl::expected<std::uint64_t, std::string> seal_media_batches(MediaPipeline& pipeline, SecondDigest& second,
                                                            const MediaPlan& plan, ChunkCipher& cipher,
                                                            const ByteSink& sink) {
  std::uint64_t package_bytes = 0;
  std::uint64_t next_index = 1;
  for (;;) {
    const MediaPipeline::Next next = pipeline.next();
    if (next.batch == nullptr) {
      if (next.failure) return tl::make_unexpected(*next.failure);
      if (second.digest.finish_hex() != plan.sha256_hex) return tl::make_unexpected(std::string(kOriginalChanged));
      return package_bytes;
    }
    for (const BatchChunk& chunk : next.batch->chunks) {
      if (chunk.index != next_index++) pipeline_invariant_broken("media chunk sealed out of order");
      auto written = write_chunk(cipher, chunk.index, format::kKindMedia, chunk.media_offset,
                                 next.batch->bytes_of(chunk), sink);
      if (!written) return tl::make_unexpected(written.error());
      package_bytes += *written;
    }
    pipeline.release(next.batch);
  }
}

// The second reading: seals the media chunks 1 to N-1 from `source` and checks that the original
// still has exactly the bytes of the first reading; the bytes written. One thread reads, one
// hashes, and the calling one seals and writes.
tl::expected<std::uint64_t, std::string> write_media_chunks(const ByteSource& source, ChunkCipher& cipher,
                                                            const MediaPlan& plan, const ByteSink& sink) {
  const std::uint64_t batch_bytes = std::clamp<std::uint64_t>(plan.media_len, 1, kBatchBytes);
  MediaPipeline pipeline(kBatchesInFlight, batch_bytes, kMaxChunksPerBatch);
  SecondDigest second;
  std::string refused;
  const bool started = pipeline.start([&] { read_media(pipeline, source, plan); }, 1,
                                      [&](Batch& batch, std::size_t) { second.add(batch); }, refused);
  if (!started) return tl::make_unexpected(refused);
  return seal_media_batches(pipeline, second, plan, cipher, sink);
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
  std::uint8_t head[format::kChunkHeadSize];
  put_big_endian<4>(head, plaintext.size());
  const ChunkNonce nonce = chunk_nonce(index);
  std::memcpy(head + 4, nonce.data(), nonce.size());
  std::memcpy(head + 4 + nonce.size(), tag.data(), tag.size());
  if (auto written = out(ByteView(head, sizeof head)); !written) return tl::make_unexpected(written.error());
  if (auto written = out(ByteView(plaintext)); !written) return tl::make_unexpected(written.error());
  return format::kChunkHeadSize + plaintext.size();
}

tl::expected<WrittenPackage, std::string> write_proof_package(const std::filesystem::path& original,
                                                              const std::filesystem::path& output,
                                                              const PackageOptions& options) {
  const auto first_reading = first_reading_of(original, options);
  if (!first_reading) return tl::make_unexpected(first_reading.error());
  const std::uint64_t media_len = first_reading->length;
  auto temporary_path = temporary_path_for(output);
  if (!temporary_path) return tl::make_unexpected(temporary_path.error());

  auto source_file = open_regular_file(original);
  if (!source_file) return tl::make_unexpected(source_file.error());
  expect_sequential_reading(source_file->get());
  auto temporary = TemporaryFile::create(std::move(*temporary_path));
  if (!temporary) return tl::make_unexpected(temporary.error());

  const std::uint64_t plain_chunk_bytes = options.plain_chunk_bytes.value_or(format::kDefaultPlainChunkBytes);
  if (plain_chunk_bytes < 1 || plain_chunk_bytes > format::kMaxPlainChunkBytes) {
    return tl::make_unexpected(std::string(kUnsupportedChunkSize));
  }
  auto key_inputs = choose_key_inputs(options);
  if (!key_inputs) return tl::make_unexpected(key_inputs.error());
  const std::uint64_t chunk_count = format::chunk_count(media_len, plain_chunk_bytes).value_or(UINT64_MAX);
  if (chunk_count > UINT32_MAX) return tl::make_unexpected(std::string(kFileTooLarge));

  const Json header = build_header(chunk_count, plain_chunk_bytes, key_inputs->iterations, ByteView(key_inputs->salt),
                                   media_len, first_reading->sha256_hex, options);
  auto texts = package_texts(header, options);
  if (!texts) return tl::make_unexpected(texts.error());
  auto key = package_key_for(options, *key_inputs);
  if (!key) return tl::make_unexpected(key.error());
  auto cipher = package_cipher(*key, chunk_count, texts->header);
  if (!cipher) return tl::make_unexpected(cipher.error());

  BufferedWriter writer(temporary->fd());
  const ByteSink sink = writer.as_sink();
  auto front = write_front(*cipher, *texts, sink);
  if (!front) return tl::make_unexpected(front.error());
  const MediaPlan plan{plain_chunk_bytes, media_len, chunk_count, first_reading->sha256_hex};
  auto media = write_media_chunks(buffered_source(fd_source(source_file->get()), kIoBufferBytes), *cipher, plan, sink);
  if (!media) return tl::make_unexpected(media.error());

  if (auto flushed = writer.flush(); !flushed) return tl::make_unexpected(flushed.error());
  if (auto committed = temporary->commit(output); !committed) return tl::make_unexpected(committed.error());
  return WrittenPackage{std::move(key_inputs->unlock_key), first_reading->sha256_hex, media_len, *front + *media,
                        media_len < kBrowserMediaLimit};
}

}  // namespace kvxproof
