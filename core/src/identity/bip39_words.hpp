// The BIP-39 English word list as a constant table, so the verification words
// never depend on a file being present at run time.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zelk::identity {

inline constexpr std::size_t kBip39WordCount = 2048;

// "abandon" at index 0 to "zoo" at index 2047; immutable, safe from any thread.
extern const std::array<std::string_view, kBip39WordCount> kBip39English;

}  // namespace zelk::identity
