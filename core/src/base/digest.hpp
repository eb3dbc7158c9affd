// Message digests computed by the platform's own cryptography.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zelk::digest {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes (libsodium here, the system's CNG
// provider on Windows).
Sha256 sha256(std::string_view bytes);

}  // namespace zelk::digest
