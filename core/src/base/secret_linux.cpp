/*
 * Linux wiping and constant-time comparison of secret bytes through libsodium.
 */
#include <sodium.h>

#include "base/secret.hpp"

namespace zelk {

void wipe(void* data, std::size_t size) noexcept {
  // Null or empty ranges are skipped.
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool equal_in_constant_time(const void* a, const void* b, std::size_t size) noexcept {
  // Zero means equal.
  return sodium_memcmp(a, b, size) == 0;
}

}  // namespace zelk
