#include "base/secret.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace zelk {

void wipe(void* data, std::size_t size) noexcept {
  // SecureZeroMemory is never optimised away, unlike a memset before free.
  if (data != nullptr && size != 0) ::SecureZeroMemory(data, size);
}

bool equal_in_constant_time(const void* a, const void* b, std::size_t size) noexcept {
  // Every byte is looked at, whatever the first difference; volatile keeps
  // the compiler from stopping early.
  const volatile auto* x = static_cast<const volatile unsigned char*>(a);
  const volatile auto* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < size; ++i) diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

}  // namespace zelk
