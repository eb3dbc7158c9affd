#include "media/i420.hpp"

#include <cstddef>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include "base/x86_intrinsics.hpp"
#define ZELK_I420_X86 1
#endif

namespace zelk::media {
namespace {

// Y = (16 B + 157 G + 47 R + 16.5 * 256) / 256, the BT.709 luma weights
// scaled by 219/255 and 2^8; within 0.39 of the exact value before rounding.
constexpr int kYb = 16;
constexpr int kYg = 157;
constexpr int kYr = 47;
constexpr int kYBias = 16 * 256 + 128;

// Chroma from the sums of four samples per channel, weights scaled by 224/255
// and 2^14 (2^16 for the average); each row of weights sums to zero, so grey
// lands on 128 exactly.
constexpr int kUb = 7196;
constexpr int kUg = -5547;
constexpr int kUr = -1649;
constexpr int kVb = -660;
constexpr int kVg = -6536;
constexpr int kVr = 7196;
constexpr int kUvBias = (128 << 16) + (1 << 15);

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kYb * p[0] + kYg * p[1] + kYr * p[2] + kYBias) >> 8);
}

// One row of Y for pixels [from, to).
void luma_row_scalar(const std::uint8_t* row, std::uint8_t* y, std::size_t from, std::size_t to) {
  for (std::size_t x = from; x < to; ++x) y[x] = luma(row + 4 * x);
}

// Chroma samples [from, to) of the row pair; `below` is `row` itself on an
// odd last row and the last pixel stands in for its missing right neighbour,
// so every sum counts four samples and edges average what they have.
void chroma_row_scalar(const std::uint8_t* row, const std::uint8_t* below, std::size_t width,
                       std::uint8_t* u, std::uint8_t* v, std::size_t from, std::size_t to) {
  for (std::size_t c = from; c < to; ++c) {
    const std::size_t x0 = 2 * c;
    const std::size_t x1 = x0 + 1 < width ? x0 + 1 : x0;
    int sum[3];
    for (int k = 0; k < 3; ++k)
      sum[k] = row[4 * x0 + k] + row[4 * x1 + k] + below[4 * x0 + k] + below[4 * x1 + k];
    u[c] = static_cast<std::uint8_t>((kUb * sum[0] + kUg * sum[1] + kUr * sum[2] + kUvBias) >> 16);
    v[c] = static_cast<std::uint8_t>((kVb * sum[0] + kVg * sum[1] + kVr * sum[2] + kUvBias) >> 16);
  }
}

#ifdef ZELK_I420_X86

// ---- SSE2: 16 pixels of Y, 8 chroma samples per step.

// Y of pixels 4..7 of `p` ... as four 32-bit sums: (B, G, R, A) widened to 16
// bits, weighted in pairs, then the pairs of each pixel added.
inline __m128i luma4_sse2(__m128i px, __m128i weights) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), weights);
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), weights);
  const __m128 even = _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 odd = _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(3, 1, 3, 1));
  const __m128i sum = _mm_add_epi32(_mm_castps_si128(even), _mm_castps_si128(odd));
  return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kYBias)), 8);
}

std::size_t luma_row_sse2(const std::uint8_t* row, std::uint8_t* y, std::size_t width) {
  const __m128i weights = _mm_setr_epi16(kYb, kYg, kYr, 0, kYb, kYg, kYr, 0);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* src = reinterpret_cast<const __m128i*>(row + 4 * x);
    const __m128i a = luma4_sse2(_mm_loadu_si128(src), weights);
    const __m128i b = luma4_sse2(_mm_loadu_si128(src + 1), weights);
    const __m128i c = luma4_sse2(_mm_loadu_si128(src + 2), weights);
    const __m128i d = luma4_sse2(_mm_loadu_si128(src + 3), weights);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), packed);
  }
  return x;
}

// The per-channel sums of two 2x2 blocks: pixels 0..3 of `top` and `bottom`.
inline __m128i block_sums_sse2(__m128i top, __m128i bottom) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
  const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
  return _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
}

// Four chroma values of one plane from two registers of two blocks each.
inline __m128i chroma4_sse2(__m128i s01, __m128i s23, __m128i weights) {
  const __m128i a = _mm_madd_epi16(s01, weights);
  const __m128i b = _mm_madd_epi16(s23, weights);
  const __m128 even = _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 odd = _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
  const __m128i sum = _mm_add_epi32(_mm_castps_si128(even), _mm_castps_si128(odd));
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kUvBias)), 16);
}

std::size_t chroma_row_sse2(const std::uint8_t* row, const std::uint8_t* below, std::size_t width,
                            std::uint8_t* u, std::uint8_t* v) {
  const __m128i wu = _mm_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
  const __m128i wv = _mm_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* top = reinterpret_cast<const __m128i*>(row + 4 * x);
    const auto* bot = reinterpret_cast<const __m128i*>(below + 4 * x);
    __m128i sums[4];
    for (int i = 0; i < 4; ++i) sums[i] = block_sums_sse2(_mm_loadu_si128(top + i), _mm_loadu_si128(bot + i));
    const __m128i us = _mm_packs_epi32(chroma4_sse2(sums[0], sums[1], wu), chroma4_sse2(sums[2], sums[3], wu));
    const __m128i vs = _mm_packs_epi32(chroma4_sse2(sums[0], sums[1], wv), chroma4_sse2(sums[2], sums[3], wv));
    const __m128i packed = _mm_packus_epi16(us, vs);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(packed, packed));
  }
  return x;
}

// ---- AVX2: 32 pixels of Y, 16 chroma samples per step.

// The luma weights as unsigned bytes against pixels made signed by flipping
// their top bit: each product is off by 128 x weight, which the bias puts
// back, and the pair sums stay inside 16 bits.
__attribute__((target("avx2"))) std::size_t luma_row_avx2(const std::uint8_t* row, std::uint8_t* y,
                                                          std::size_t width) {
  const __m256i weights = _mm256_set1_epi32(kYb | kYg << 8 | kYr << 16);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(kYBias + 128 * (kYb + kYg + kYr)));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto* src = reinterpret_cast<const __m256i*>(row + 4 * x);
    __m256i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm256_maddubs_epi16(weights, _mm256_xor_si256(_mm256_loadu_si256(src + i), flip));
    // The bias wraps the signed sums into 0..65535; the shift reads them unsigned.
    const __m256i ab = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m[0], m[1]), bias), 8);
    const __m256i cd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m[2], m[3]), bias), 8);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), packed);
  }
  return x;
}

// Per-channel sums of the four 2x2 blocks in pixels 0..7 of `top` and
// `bottom`: blocks 0, 1 in the low half and 2, 3 in the high half.
__attribute__((target("avx2"))) inline __m256i block_sums_avx2(__m256i top, __m256i bottom) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero), _mm256_unpackhi_epi8(bottom, zero));
  return _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
}

// Eight chroma values of one plane from the sums of 16 pixels (blocks 0..7),
// in the order 0, 1, 4, 5 | 2, 3, 6, 7.
__attribute__((target("avx2"))) inline __m256i chroma8_avx2(__m256i s0, __m256i s1, __m256i weights) {
  const __m256i sum = _mm256_hadd_epi32(_mm256_madd_epi16(s0, weights), _mm256_madd_epi16(s1, weights));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kUvBias)), 16);
}

__attribute__((target("avx2"))) std::size_t chroma_row_avx2(const std::uint8_t* row, const std::uint8_t* below,
                                                            std::size_t width, std::uint8_t* u,
                                                            std::uint8_t* v) {
  const __m256i wu = _mm256_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
  const __m256i wv = _mm256_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
  // Words after packing: U 0-1, 4-5, 8-9, 12-13 | U 2-3, 6-7, 10-11, 14-15,
  // then the same for V; the quad swap and the byte shuffle put them in order.
  const __m256i words = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto* top = reinterpret_cast<const __m256i*>(row + 4 * x);
    const auto* bot = reinterpret_cast<const __m256i*>(below + 4 * x);
    __m256i s[4];
    for (int i = 0; i < 4; ++i) s[i] = block_sums_avx2(_mm256_loadu_si256(top + i), _mm256_loadu_si256(bot + i));
    const __m256i us = _mm256_packs_epi32(chroma8_avx2(s[0], s[1], wu), chroma8_avx2(s[2], s[3], wu));
    const __m256i vs = _mm256_packs_epi32(chroma8_avx2(s[0], s[1], wv), chroma8_avx2(s[2], s[3], wv));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(us, vs), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i ordered = _mm256_shuffle_epi8(packed, words);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(ordered));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(ordered, 1));
  }
  return x;
}


// ---- AVX-512: 64 pixels of Y, 32 chroma samples per step; the same sums as
// the other paths, with the horizontal adds (which AVX-512 lacks) done by
// multiply-adds and a dword swap. A row pair is read once for its luma and
// chroma; the tails go to the AVX2 kernels.

#define ZELK_AVX512 __attribute__((target("avx512f,avx512bw")))

// Y of the 64 pixels in `px`.
ZELK_AVX512 inline __m512i luma64_avx512(const __m512i* px) {
  const __m512i weights = _mm512_set1_epi32(kYb | kYg << 8 | kYr << 16);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i bias = _mm512_set1_epi32(kYBias + 128 * (kYb + kYg + kYr));
  // After the two packs, dword d holds pixels of register d % 4, lane d / 4.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m512i s[4];
  for (int i = 0; i < 4; ++i) {
    const __m512i pairs = _mm512_maddubs_epi16(weights, _mm512_xor_si512(px[i], flip));
    s[i] = _mm512_srli_epi32(_mm512_add_epi32(_mm512_madd_epi16(pairs, ones), bias), 8);
  }
  const __m512i packed = _mm512_packus_epi16(_mm512_packs_epi32(s[0], s[1]), _mm512_packs_epi32(s[2], s[3]));
  return _mm512_permutexvar_epi32(order, packed);
}

// Per-channel sums of the eight 2x2 blocks in pixels 0..15 of `top` and
// `bottom`, two blocks per 128-bit lane.
ZELK_AVX512 inline __m512i block_sums_avx512(__m512i top, __m512i bottom) {
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i lo = _mm512_maddubs_epi16(_mm512_unpacklo_epi8(top, bottom), ones);
  const __m512i hi = _mm512_maddubs_epi16(_mm512_unpackhi_epi8(top, bottom), ones);
  return _mm512_add_epi16(_mm512_unpacklo_epi64(lo, hi), _mm512_unpackhi_epi64(lo, hi));
}

// U and V of each block of `sums` as a dword pair: the block's words are
// B G R A, and with them swapped to R A B G one pair of multiply-adds gives
// (U of B and G, V of R) and (U of R, V of B and G).
ZELK_AVX512 inline __m512i chroma_pairs_avx512(__m512i sums) {
  const __m512i w_bg = _mm512_set1_epi64(static_cast<long long>(
      static_cast<std::uint64_t>(static_cast<std::uint16_t>(kUb)) |
      static_cast<std::uint64_t>(static_cast<std::uint16_t>(kUg)) << 16 |
      static_cast<std::uint64_t>(static_cast<std::uint16_t>(kVr)) << 32));
  const __m512i w_rb = _mm512_set1_epi64(static_cast<long long>(
      static_cast<std::uint64_t>(static_cast<std::uint16_t>(kUr)) |
      static_cast<std::uint64_t>(static_cast<std::uint16_t>(kVb)) << 32 |
      static_cast<std::uint64_t>(static_cast<std::uint16_t>(kVg)) << 48));
  const __m512i swapped = _mm512_shuffle_epi32(sums, _MM_PERM_CDAB);
  const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(sums, w_bg), _mm512_madd_epi16(swapped, w_rb));
  return _mm512_srai_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(kUvBias)), 16);
}

// The 32 U values, then the 32 V values, of the 64-pixel row pair.
ZELK_AVX512 inline __m512i chroma32_avx512(const __m512i* top, const __m512i* bottom) {
  // Each lane after packing holds U V U V of registers 0..3 (blocks 2k, 2k+1
  // of each); the byte shuffle groups the U words, then the V words, and the
  // word permutation puts the 16 U words, then the 16 V words, in order.
  const __m512i group = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  alignas(64) static constexpr std::uint16_t kOrder[32] = {0, 8,  16, 24, 1, 9,  17, 25, 2, 10, 18,
                                                           26, 3, 11, 19, 27, 4, 12, 20, 28, 5, 13,
                                                           21, 29, 6, 14, 22, 30, 7, 15, 23, 31};
  __m512i c[4];
  for (int i = 0; i < 4; ++i) c[i] = chroma_pairs_avx512(block_sums_avx512(top[i], bottom[i]));
  const __m512i packed = _mm512_packus_epi16(_mm512_packs_epi32(c[0], c[1]), _mm512_packs_epi32(c[2], c[3]));
  return _mm512_permutexvar_epi16(_mm512_load_si512(kOrder), _mm512_shuffle_epi8(packed, group));
}

ZELK_AVX512 inline void load64_avx512(const std::uint8_t* pixels, __m512i* px) {
  for (int i = 0; i < 4; ++i) px[i] = _mm512_loadu_si512(pixels + 64 * i);
}

ZELK_AVX512 inline void store_chroma_avx512(__m512i uv, std::uint8_t* u, std::uint8_t* v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u), _mm512_castsi512_si256(uv));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), _mm512_extracti64x4_epi64(uv, 1));
}

ZELK_AVX512 std::size_t luma_row_avx512(const std::uint8_t* row, std::uint8_t* y, std::size_t width) {
  std::size_t x = 0;
  for (; x + 64 <= width; x += 64) {
    __m512i px[4];
    load64_avx512(row + 4 * x, px);
    _mm512_storeu_si512(y + x, luma64_avx512(px));
  }
  return x + luma_row_avx2(row + 4 * x, y + x, width - x);
}

ZELK_AVX512 std::size_t chroma_row_avx512(const std::uint8_t* row, const std::uint8_t* below, std::size_t width,
                                         std::uint8_t* u, std::uint8_t* v) {
  std::size_t x = 0;
  for (; x + 64 <= width; x += 64) {
    __m512i top[4], bottom[4];
    load64_avx512(row + 4 * x, top);
    load64_avx512(below + 4 * x, bottom);
    store_chroma_avx512(chroma32_avx512(top, bottom), u + x / 2, v + x / 2);
  }
  return x + chroma_row_avx2(row + 4 * x, below + 4 * x, width - x, u + x / 2, v + x / 2);
}

// Both rows' Y and their chroma from one read of the pair.
ZELK_AVX512 std::size_t pair_row_avx512(const std::uint8_t* row, const std::uint8_t* below, std::size_t width,
                                       std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  std::size_t x = 0;
  for (; x + 64 <= width; x += 64) {
    __m512i top[4], bottom[4];
    load64_avx512(row + 4 * x, top);
    load64_avx512(below + 4 * x, bottom);
    _mm512_storeu_si512(y0 + x, luma64_avx512(top));
    _mm512_storeu_si512(y1 + x, luma64_avx512(bottom));
    store_chroma_avx512(chroma32_avx512(top, bottom), u + x / 2, v + x / 2);
  }
  // The AVX2 kernels step by 32 pixels alike, so they end together.
  const std::size_t rest = width - x;
  luma_row_avx2(row + 4 * x, y0 + x, rest);
  luma_row_avx2(below + 4 * x, y1 + x, rest);
  return x + chroma_row_avx2(row + 4 * x, below + 4 * x, rest, u + x / 2, v + x / 2);
}

#undef ZELK_AVX512

#endif  // ZELK_I420_X86

using LumaRow = std::size_t (*)(const std::uint8_t*, std::uint8_t*, std::size_t);
using ChromaRow = std::size_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*,
                                  std::uint8_t*);
// Both rows of a pair and their chroma; the pixels done for all three.
using PairRow = std::size_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*,
                                std::uint8_t*, std::uint8_t*, std::uint8_t*);

std::size_t luma_row_none(const std::uint8_t*, std::uint8_t*, std::size_t) { return 0; }
std::size_t chroma_row_none(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*,
                            std::uint8_t*) {
  return 0;
}

ConvertPath supported(ConvertPath wanted) {
  const ConvertPath best = best_convert_path();
  return static_cast<std::uint8_t>(wanted) <= static_cast<std::uint8_t>(best) ? wanted : best;
}

}  // namespace

ConvertPath best_convert_path() {
#ifdef ZELK_I420_X86
  static const ConvertPath best = [] {
    __builtin_cpu_init();
    // GCC's check includes the system saving the wide registers (XGETBV).
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return ConvertPath::Avx512;
    if (__builtin_cpu_supports("avx2")) return ConvertPath::Avx2;
    return ConvertPath::Sse2;
  }();
  return best;
#else
  return ConvertPath::Scalar;
#endif
}

Result<void, ConvertError> bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                        std::uint32_t height, const I420Planes& out, ConvertPath path) {
  const std::size_t w = width;
  const std::size_t h = height;
  const std::size_t cw = (w + 1) / 2;
  const std::size_t ch = (h + 1) / 2;
  if (bgra.size() != w * h * 4)
    return fail(ConvertError{fmt::format("a {}x{} picture needs {} bytes, not {}", w, h, w * h * 4, bgra.size())});
  if (out.y.size() != w * h || out.u.size() != cw * ch || out.v.size() != cw * ch)
    return fail(ConvertError{fmt::format("the planes of a {}x{} picture need {}, {} and {} bytes, not {}, {} and {}",
                                         w, h, w * h, cw * ch, cw * ch, out.y.size(), out.u.size(), out.v.size())});

  LumaRow luma_row = luma_row_none;
  ChromaRow chroma_row = chroma_row_none;
  PairRow pair_row = nullptr;
  switch (supported(path)) {
    case ConvertPath::Scalar:
      break;
#ifdef ZELK_I420_X86
    case ConvertPath::Sse2:
      luma_row = luma_row_sse2;
      chroma_row = chroma_row_sse2;
      break;
    case ConvertPath::Avx2:
      luma_row = luma_row_avx2;
      chroma_row = chroma_row_avx2;
      break;
    case ConvertPath::Avx512:
      luma_row = luma_row_avx512;
      chroma_row = chroma_row_avx512;
      pair_row = pair_row_avx512;
      break;
#else
    default:
      break;
#endif
  }

  const std::uint8_t* pixels = bgra.data();
  for (std::size_t r = 0; r < h; r += 2) {
    const std::uint8_t* row = pixels + r * w * 4;
    const bool pair = r + 1 < h;
    const std::uint8_t* below = pair ? row + w * 4 : row;
    std::uint8_t* y = out.y.data() + r * w;
    std::uint8_t* u = out.u.data() + (r / 2) * cw;
    std::uint8_t* v = out.v.data() + (r / 2) * cw;
    if (pair && pair_row != nullptr) {
      const std::size_t done = pair_row(row, below, w, y, y + w, u, v);
      luma_row_scalar(row, y, done, w);
      luma_row_scalar(below, y + w, done, w);
      chroma_row_scalar(row, below, w, u, v, done / 2, cw);
      continue;
    }
    luma_row_scalar(row, y, luma_row(row, y, w), w);
    if (pair) luma_row_scalar(below, y + w, luma_row(below, y + w, w), w);
    chroma_row_scalar(row, below, w, u, v, chroma_row(row, below, w, u, v) / 2, cw);
  }
  return {};
}

}  // namespace zelk::media
