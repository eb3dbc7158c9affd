// BLAKE3 over sixteen inputs at once with AVX-512; compiled with -mavx512f
// alone.
#include <cstddef>
#include <cstdint>

#include "base/blake3_kernels.hpp"
#include "base/x86_intrinsics.hpp"

namespace {

using V = __m512i;
// Sixteen inputs per 512-bit vector, one 32-bit word each.
constexpr int kLanes = 16;

inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
inline V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
inline V set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
inline V load_words(const std::uint32_t* w) { return _mm512_loadu_si512(w); }
inline V rot16(V x) { return _mm512_ror_epi32(x, 16); }
inline V rot12(V x) { return _mm512_ror_epi32(x, 12); }
inline V rot8(V x) { return _mm512_ror_epi32(x, 8); }
inline V rot7(V x) { return _mm512_ror_epi32(x, 7); }

// Sixteen rows of sixteen words become sixteen columns: each group of four
// rows is transposed inside its 128-bit lanes, then the lanes themselves.
inline void transpose(V* v) {
  V u[16];
  for (int g = 0; g < 4; ++g) {
    const V* r = v + 4 * g;
    const V ab_lo = _mm512_unpacklo_epi32(r[0], r[1]);
    const V ab_hi = _mm512_unpackhi_epi32(r[0], r[1]);
    const V cd_lo = _mm512_unpacklo_epi32(r[2], r[3]);
    const V cd_hi = _mm512_unpackhi_epi32(r[2], r[3]);
    u[4 * g + 0] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
    u[4 * g + 1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
    u[4 * g + 2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
    u[4 * g + 3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
  }
  // Lane L of u[4g + c] holds word 4L + c of rows 4g..4g+3.
  for (int c = 0; c < 4; ++c) {
    // _MM_SHUFFLE(1, 0, 1, 0) takes lanes 0 and 1 of each operand, so g01_lo holds lanes 0 and 1
    // of u[c], then of u[4 + c]; the hi forms take lanes 2 and 3.
    const V g01_lo = _mm512_shuffle_i32x4(u[c], u[4 + c], _MM_SHUFFLE(1, 0, 1, 0));
    const V g01_hi = _mm512_shuffle_i32x4(u[c], u[4 + c], _MM_SHUFFLE(3, 2, 3, 2));
    const V g23_lo = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], _MM_SHUFFLE(1, 0, 1, 0));
    const V g23_hi = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], _MM_SHUFFLE(3, 2, 3, 2));
    // (2, 0, 2, 0) picks lane 0 of u[c], u[4 + c], u[8 + c] and u[12 + c], which is word c of all
    // sixteen rows; (3, 1, 3, 1) yields word 4 + c, and the hi pair gives words 8 + c and 12 + c.
    v[c] = _mm512_shuffle_i32x4(g01_lo, g23_lo, _MM_SHUFFLE(2, 0, 2, 0));
    v[4 + c] = _mm512_shuffle_i32x4(g01_lo, g23_lo, _MM_SHUFFLE(3, 1, 3, 1));
    v[8 + c] = _mm512_shuffle_i32x4(g01_hi, g23_hi, _MM_SHUFFLE(2, 0, 2, 0));
    v[12 + c] = _mm512_shuffle_i32x4(g01_hi, g23_hi, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

inline void load_message(const std::uint8_t* const* inputs, std::size_t at, V* m) {
  // One unaligned 64-byte load takes each input's whole block; after the transpose m[i] holds word
  // i of all sixteen inputs.
  for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(inputs[i] + at);
  transpose(m);
}

inline void store_cvs(V* h, std::uint8_t* out) {
  V t[16];
  for (int i = 0; i < 8; ++i) t[i] = h[i];
  // A chaining value has eight words, so zero rows pad the square; t[i] then holds input i's words
  // in its low 256 bits, the only part stored, so out takes 512 bytes.
  for (int i = 8; i < 16; ++i) t[i] = _mm512_setzero_si512();
  transpose(t);
  for (int i = 0; i < 16; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), _mm512_castsi512_si256(t[i]));
}

#include "base/blake3_lanes.inc"

}  // namespace

namespace zelk::blake3::detail {

void hash16_avx512(const ManyArgs& args, std::uint8_t* out) {
  hash_lanes(args, out);
  // Clears the upper register state before returning to code that may not use AVX.
  _mm256_zeroupper();
}

}  // namespace zelk::blake3::detail
