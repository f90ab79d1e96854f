#include "kvxproof/reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "big_endian.h"
#include "kvxproof/bounded_json.h"
#include "kvxproof/chunk_cipher.h"
#include "kvxproof/crypto.h"
#include "kvxproof/package_format.h"
#include "record_text.h"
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
  // The key derivation takes a 32-bit count, and a count of 0 derives nothing.
  const auto iterations = unsigned_value(member(header, "kdf", "iterations"));
  if (!iterations || *iterations == 0 || *iterations > UINT32_MAX) {
    return tl::make_unexpected(format_error(kIterations));
  }
  layout.iterations = static_cast<std::uint32_t>(*iterations);
  return layout;
}

// Steps through the chunks of one package; owns the chunk buffer and the media digest.
class ChunkReader {
 public:
  ChunkReader(const ByteSource& source, ChunkCipher cipher, const Layout& layout, const ByteSink& media_out)
      : source_(source), cipher_(std::move(cipher)), layout_(layout), media_out_(media_out) {
    const std::uint64_t largest_media_chunk = std::min(layout.plain_chunk_bytes, layout.media_len);
    buffer_.resize(std::max<std::uint64_t>(format::kMaxInnerMetaBytes, largest_media_chunk));
  }

  tl::expected<Json, ProofError> read_all() {
    Json inner_meta;
    for (std::uint64_t index = 0; index < layout_.chunk_count; ++index) {
      auto plaintext = read_chunk(index);
      if (!plaintext) return tl::make_unexpected(plaintext.error());
      if (index == 0) {
        const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
        auto parsed = parse_bounded_json(text, format::kMaxJsonDepth);
        if (!parsed) return tl::make_unexpected(format_error(kInnerMeta));
        inner_meta = std::move(*parsed);
      } else {
        media_digest_.update(ByteView(*plaintext));
        if (media_out_) {
          auto written = media_out_(ByteView(*plaintext));
          if (!written) return tl::make_unexpected(io_error(written.error()));
        }
      }
    }
    std::uint8_t extra = 0;
    auto got = source_(std::span<std::uint8_t>(&extra, 1));
    if (!got) return tl::make_unexpected(io_error(got.error()));
    if (*got != 0) return tl::make_unexpected(format_error(kTrailingBytes));
    return inner_meta;
  }

  std::string finish_media_digest() { return media_digest_.finish_hex(); }

 private:
  tl::expected<std::span<std::uint8_t>, ProofError> read_exactly(std::span<std::uint8_t> out) {
    auto got = read_fully(source_, out);
    if (!got) return tl::make_unexpected(io_error(got.error()));
    if (*got < out.size()) return tl::make_unexpected(format_error(kTruncated));
    return out;
  }

  std::uint64_t media_offset(std::uint64_t index) const { return index == 0 ? 0 : (index - 1) * layout_.plain_chunk_bytes; }

  std::uint64_t expected_media_length(std::uint64_t index) const {
    return std::min(layout_.plain_chunk_bytes, layout_.media_len - media_offset(index));
  }

  tl::expected<std::span<std::uint8_t>, ProofError> read_chunk(std::uint64_t index) {
    std::uint8_t head[format::kChunkHeadSize];
    if (auto got = read_exactly(head); !got) return tl::make_unexpected(got.error());
    const ChunkNonce expected_nonce = chunk_nonce(index);
    if (std::memcmp(head + 4, expected_nonce.data(), expected_nonce.size()) != 0) {
      return tl::make_unexpected(format_error(kNonceMismatch));
    }
    const std::uint64_t length = read_big_endian(head, 4);
    if (index == 0 && length > format::kMaxInnerMetaBytes) return tl::make_unexpected(format_error(kInnerMetaTooLarge));
    if (index != 0 && length != expected_media_length(index)) return tl::make_unexpected(format_error(kChunkLength));

    auto data = read_exactly(std::span<std::uint8_t>(buffer_.data(), length));
    if (!data) return data;
    ChunkTag tag;
    std::memcpy(tag.data(), head + 4 + format::kNonceSize, tag.size());
    const std::uint8_t kind = index == 0 ? format::kKindInnerMeta : format::kKindMedia;
    if (!cipher_.open(index, kind, media_offset(index), *data, tag)) {
      if (index == 0) return tl::make_unexpected(ProofError{ProofError::Kind::WrongKey, {}});
      return tl::make_unexpected(integrity_error(kChunkPrefix + std::to_string(index)));
    }
    return data;
  }

  const ByteSource& source_;
  ChunkCipher cipher_;
  const Layout& layout_;
  const ByteSink& media_out_;
  std::vector<std::uint8_t> buffer_;  // one chunk's ciphertext, decrypted in place
  Sha256 media_digest_;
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

OpenResult open_from(const ByteSource& source, std::string_view unlock_key, const ByteSink& media_out) {
  auto header = read_header(source);
  if (!header) return tl::make_unexpected(header.error());
  auto& [header_value, stored_header] = *header;
  auto layout = read_layout(header_value);
  if (!layout) return tl::make_unexpected(layout.error());

  auto key = pbkdf2_hmac_sha256(unlock_key, ByteView(layout->salt), layout->iterations, format::kKeySize);
  if (!key) return tl::make_unexpected(io_error(key.error()));
  auto cipher = ChunkCipher::create(ChunkCipher::Mode::Open, ByteView(*key), layout->chunk_count,
                                    sha256(std::string_view(stored_header)));
  secure_clear(*key);
  if (!cipher) return tl::make_unexpected(io_error(kKeyDerivationFailed));

  ChunkReader chunks(source, std::move(*cipher), *layout, media_out);
  auto inner_meta = chunks.read_all();
  if (!inner_meta) return tl::make_unexpected(inner_meta.error());

  std::string media_sha256 = chunks.finish_media_digest();
  if (!is_string_equal(member(header_value, "media", "sha256"), media_sha256)) {
    return tl::make_unexpected(integrity_error(kMediaDigest));
  }
  return OpenedPackage{std::move(media_sha256), std::move(header_value), std::move(*inner_meta), layout->media_len};
}

}  // namespace

OpenResult open_proof_package(ByteSource source, std::string_view unlock_key, const ByteSink& media_out) {
  return open_from(source, unlock_key, media_out);
}

OpenResult read_package(int fd, std::string_view unlock_key, const ByteSink& media_out) {
  return open_from(fd_source(fd), unlock_key, media_out);
}

OpenResult verify_package(int fd, std::string_view unlock_key) { return open_from(fd_source(fd), unlock_key, {}); }

tl::expected<void, std::string> open_proof_package_checked(const std::filesystem::path& path,
                                                           std::string_view unlock_key) {
  auto file = open_regular_file(path);
  if (!file) return tl::make_unexpected(file.error());
  auto opened = open_proof_package(buffered_source(fd_source(file->get()), kReadBufferBytes), unlock_key);
  if (!opened) return tl::make_unexpected(proof_error_message(opened.error()));
  return {};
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
