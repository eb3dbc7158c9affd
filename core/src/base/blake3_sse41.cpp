// BLAKE3 over four inputs at once with SSE4.1; compiled with -msse4.1 alone.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "base/blake3_kernels.hpp"

namespace {

using V = __m128i;
// A 128-bit vector holds one 32-bit word from each of four inputs.
constexpr int kLanes = 4;

inline V add(V a, V b) { return _mm_add_epi32(a, b); }
inline V xor_(V a, V b) { return _mm_xor_si128(a, b); }
inline V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
inline V load_words(const std::uint32_t* w) { return _mm_loadu_si128(reinterpret_cast<const V*>(w)); }
inline V rot16(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2)); }
// SSE has no 32-bit rotate, so right rotations by 12 and 7 are shift pairs joined by OR.
inline V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline V rot8(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1)); }
inline V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

inline void transpose(V& a, V& b, V& c, V& d) {
  // Rows a..d become columns: afterwards a holds a0 b0 c0 d0 and d holds a3 b3 c3 d3.
  const V ab01 = _mm_unpacklo_epi32(a, b);
  const V ab23 = _mm_unpackhi_epi32(a, b);
  const V cd01 = _mm_unpacklo_epi32(c, d);
  const V cd23 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab01, cd01);
  b = _mm_unpackhi_epi64(ab01, cd01);
  c = _mm_unpacklo_epi64(ab23, cd23);
  d = _mm_unpackhi_epi64(ab23, cd23);
}

// Four 16-byte loads per input cover the 64-byte block; after quarter q is transposed, m[4q + i]
// holds word 4q + i of all four inputs.
inline void load_message(const std::uint8_t* const* inputs, std::size_t at, V* m) {
  for (int q = 0; q < 4; ++q) {
    for (int i = 0; i < 4; ++i) m[4 * q + i] = _mm_loadu_si128(reinterpret_cast<const V*>(inputs[i] + at + 16 * q));
    transpose(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
  }
}

inline void store_cvs(V* h, std::uint8_t* out) {
  // The first transpose gives each input's words 0 to 3 and the second words 4 to 7, stored
  // together as input i's 32 bytes at out + 32 * i.
  transpose(h[0], h[1], h[2], h[3]);
  transpose(h[4], h[5], h[6], h[7]);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i + 16), h[4 + i]);
  }
}

#include "base/blake3_lanes.inc"

}  // namespace

namespace zelk::blake3::detail {

void hash4_sse41(const ManyArgs& args, std::uint8_t* out) { hash_lanes(args, out); }

}  // namespace zelk::blake3::detail
