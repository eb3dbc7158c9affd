// Message digests computed by the platform's own cryptography.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zelk::digest {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes (libsodium here, the system's CNG
// provider on Windows).
Sha256 sha256(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces, for inputs too large to hold at
// once. Owned by one thread; `finish` ends it.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  Sha256 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelk::digest
