// PBKDF2-HMAC-SHA256 of many passwords at once, for a caller that proves many packages: each
// derivation is a chain of hundreds of thousands of dependent SHA-256 compressions that no core can
// shorten, but sixteen independent chains fit the sixteen 32-bit lanes of one AVX-512 register, so
// one core runs sixteen derivations in about the time a scalar compression runs two or three.
//
// Every derivation below is the standard one: the HMAC key's inner and outer states and the first
// block U1 come from Nettle; only the loop U(j+1) = HMAC(P, U(j)) runs in lanes. Each of its inner
// and outer hashes is one compression of a fixed block (the 32-byte U, then the SHA-256 padding of a
// 96-byte message) from a fixed state. Lanes whose count is reached stop folding U into the result.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <nettle/hmac.h>

#include "kvxproof/crypto.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start some results from an "undefined" register that its own
// uninitialised-use check then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif


namespace kvxproof {
namespace {

constexpr std::size_t kLanes = kPbkdf2Lanes;
constexpr std::size_t kStateWords = 8;
constexpr std::uint32_t kPaddedLengthBits = (64 + 32) * 8;  // the HMAC key block, then U

std::uint32_t load_be32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

void store_be32(std::uint32_t word, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(word >> 24);
  bytes[1] = static_cast<std::uint8_t>(word >> 16);
  bytes[2] = static_cast<std::uint8_t>(word >> 8);
  bytes[3] = static_cast<std::uint8_t>(word);
}

// One derivation's start, lane by lane: the HMAC states and U1 (which is also the result so far).
struct LaneStart {
  std::array<std::array<std::uint32_t, kLanes>, kStateWords> inner{}, outer{}, u{};
  std::array<std::uint32_t, kLanes> iterations{};
};

void start_lane(LaneStart& start, std::size_t lane, ByteView password, ByteView salt, std::uint32_t iterations) {
  static const std::uint8_t kEmpty = 0;
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, password.size(), password.empty() ? &kEmpty : password.data());
  for (std::size_t w = 0; w < kStateWords; ++w) {
    start.inner[w][lane] = ctx.inner.state[w];
    start.outer[w][lane] = ctx.outer.state[w];
  }
  const std::uint8_t block_index[4] = {0, 0, 0, 1};
  hmac_sha256_update(&ctx, salt.size(), salt.empty() ? &kEmpty : salt.data());
  hmac_sha256_update(&ctx, sizeof block_index, block_index);
  std::uint8_t u1[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof u1, u1);
  for (std::size_t w = 0; w < kStateWords; ++w) start.u[w][lane] = load_be32(u1 + 4 * w);
  start.iterations[lane] = iterations;
  std::memset(u1, 0, sizeof u1);
  secure_clear(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&ctx), sizeof ctx));
}

#if defined(__x86_64__)

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define KV_AVX512 __attribute__((target("avx512f")))

KV_AVX512 inline __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }

// SHA-256 compression of the block `w` (16 words, lane-wise) from `state`, giving the new state.
KV_AVX512 void compress16(const __m512i state[kStateWords], __m512i w[16], __m512i out[kStateWords]) {
  __m512i a = state[0], b = state[1], c = state[2], d = state[3];
  __m512i e = state[4], f = state[5], g = state[6], h = state[7];
  // Unrolled, the round constants and message words are known per round; the sums below are
  // grouped so that the path from one round's e to the next is two additions after Sigma1.
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    __m512i wt;
    if (t < 16) {
      wt = w[t];
    } else {
      const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const __m512i s0 = xor3(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18), _mm512_srli_epi32(w15, 3));
      const __m512i s1 = xor3(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19), _mm512_srli_epi32(w2, 10));
      wt = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0), _mm512_add_epi32(w[(t - 7) & 15], s1));
      w[t & 15] = wt;
    }
    const __m512i hkw = _mm512_add_epi32(h, _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(kRoundConstants[t])), wt));
    const __m512i sigma1 = xor3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25));
    const __m512i choice = _mm512_ternarylogic_epi32(e, f, g, 0xCA);
    const __m512i sigma1_choice = _mm512_add_epi32(sigma1, choice);  // t1 = hkw + sigma1_choice
    const __m512i sigma0 = xor3(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22));
    const __m512i majority = _mm512_ternarylogic_epi32(a, b, c, 0xE8);
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi32(_mm512_add_epi32(d, hkw), sigma1_choice);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi32(_mm512_add_epi32(hkw, sigma1_choice), _mm512_add_epi32(sigma0, majority));
  }
  const __m512i end[kStateWords] = {a, b, c, d, e, f, g, h};
  for (std::size_t i = 0; i < kStateWords; ++i) out[i] = _mm512_add_epi32(state[i], end[i]);
}

// Runs U(j+1) = HMAC(P, U(j)) from j = 1 up to each lane's count, folding each U into `start.u`'s
// result; on return start.u holds each lane's derived key.
KV_AVX512 void iterate16(LaneStart& start) {
  __m512i inner[kStateWords], outer[kStateWords], u[kStateWords], result[kStateWords];
  std::uint32_t most = 0;
  for (std::uint32_t count : start.iterations) most = std::max(most, count);
  for (std::size_t i = 0; i < kStateWords; ++i) {
    inner[i] = _mm512_loadu_si512(start.inner[i].data());
    outer[i] = _mm512_loadu_si512(start.outer[i].data());
    u[i] = _mm512_loadu_si512(start.u[i].data());
    result[i] = u[i];
  }
  const __m512i counts = _mm512_loadu_si512(start.iterations.data());
  const __m512i zero = _mm512_setzero_si512();
  for (std::uint32_t j = 2; j <= most; ++j) {
    const __mmask16 running = _mm512_cmple_epu32_mask(_mm512_set1_epi32(static_cast<int>(j)), counts);
    __m512i block[16];
    for (std::size_t i = 0; i < kStateWords; ++i) block[i] = u[i];
    block[8] = _mm512_set1_epi32(static_cast<int>(0x80000000U));
    for (std::size_t i = 9; i < 15; ++i) block[i] = zero;
    block[15] = _mm512_set1_epi32(static_cast<int>(kPaddedLengthBits));
    __m512i inner_digest[kStateWords];
    compress16(inner, block, inner_digest);
    for (std::size_t i = 0; i < kStateWords; ++i) block[i] = inner_digest[i];
    block[8] = _mm512_set1_epi32(static_cast<int>(0x80000000U));
    for (std::size_t i = 9; i < 15; ++i) block[i] = zero;
    block[15] = _mm512_set1_epi32(static_cast<int>(kPaddedLengthBits));
    compress16(outer, block, u);
    for (std::size_t i = 0; i < kStateWords; ++i) result[i] = _mm512_mask_xor_epi32(result[i], running, result[i], u[i]);
  }
  for (std::size_t i = 0; i < kStateWords; ++i) {
    _mm512_storeu_si512(start.u[i].data(), result[i]);
    u[i] = inner[i] = outer[i] = result[i] = zero;
  }
}

bool lanes_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

#else

void iterate16(LaneStart&) {}
bool lanes_available() { return false; }

#endif

// Derives up to kLanes keys of `inputs` starting at `first` in one pass of the lanes.
void derive_group(std::span<const Pbkdf2Input> inputs, std::size_t first, std::size_t count,
                  std::vector<tl::expected<DerivedKey, std::string>>& out) {
  LaneStart start;
  for (std::size_t lane = 0; lane < count; ++lane) {
    const Pbkdf2Input& input = inputs[first + lane];
    start_lane(start, lane, input.password, input.salt, input.iterations);
  }
  iterate16(start);
  for (std::size_t lane = 0; lane < count; ++lane) {
    DerivedKey key{};
    for (std::size_t w = 0; w < kStateWords; ++w) store_be32(start.u[w][lane], key.data() + 4 * w);
    out[first + lane] = key;
  }
  secure_clear(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&start), sizeof start));
}

}  // namespace

std::size_t pbkdf2_lanes_here() { return lanes_available() ? kLanes : 1; }

std::vector<tl::expected<DerivedKey, std::string>> pbkdf2_hmac_sha256_many(std::span<const Pbkdf2Input> inputs) {
  std::vector<tl::expected<DerivedKey, std::string>> out(inputs.size());
  if (!lanes_available() || inputs.size() < 2) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto derived = pbkdf2_hmac_sha256(inputs[i].password, inputs[i].salt, inputs[i].iterations, sizeof(DerivedKey));
      if (!derived) {
        out[i] = tl::make_unexpected(derived.error());
        continue;
      }
      DerivedKey key{};
      std::copy(derived->begin(), derived->end(), key.begin());
      secure_clear(*derived);
      out[i] = key;
    }
    return out;
  }
  // Zero counts are refused as the single derivation refuses them; the rest go in groups of lanes.
  std::vector<Pbkdf2Input> valid;
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].iterations == 0) {
      out[i] = tl::make_unexpected(std::string(kKeyDerivationFailed));
    } else {
      valid.push_back(inputs[i]);
      places.push_back(i);
    }
  }
  std::vector<tl::expected<DerivedKey, std::string>> derived(valid.size());
  for (std::size_t first = 0; first < valid.size(); first += kLanes) {
    derive_group(valid, first, std::min(kLanes, valid.size() - first), derived);
  }
  note_pbkdf2_runs(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) out[places[i]] = std::move(derived[i]);
  return out;
}

}  // namespace kvxproof
