// BGRA pictures to I420 planes with the BT.709 limited-range matrix: Y in
// 16..235, chroma centred on 128 in 16..240, each chroma sample the average
// of a 2x2 block (of 2 pixels at an odd right or bottom edge, of 1 at an odd
// corner). Every path computes the same fixed-point formula, so the vector
// paths give the scalar reference's bytes exactly.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace zelk::media {

// Which code converts.
enum class ConvertPath : std::uint8_t { Scalar, Sse2, Avx2, Avx512 };

// The fastest path this processor runs (checked once).
ConvertPath best_convert_path();

// Planes of one picture, rows packed: Y is width x height bytes, U and V are
// ceil(width / 2) x ceil(height / 2) bytes each.
struct I420Planes {
  std::span<std::uint8_t> y;
  std::span<std::uint8_t> u;
  std::span<std::uint8_t> v;
};

// A picture and its planes that do not fit together.
struct ConvertError {
  std::string message;
  std::string text() const { return message; }
  friend bool operator==(const ConvertError&, const ConvertError&) = default;
};

// Converts `bgra` (width x height pixels of blue, green, red and an ignored
// fourth byte, rows packed top to bottom) into `out`. Fails, writing nothing,
// when the pixel buffer or a plane has another size than the picture needs.
Result<void, ConvertError> bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                        std::uint32_t height, const I420Planes& out,
                                        ConvertPath path = best_convert_path());

}  // namespace zelk::media
