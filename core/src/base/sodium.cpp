/*
 * Starts libsodium once, stopping the process when it cannot.
 */
#include "base/sodium.hpp"

#include <sodium.h>

#include "base/panic.hpp"

namespace zelk {

void ensure_sodium() {
  // Only a negative result is failure.
  if (::sodium_init() < 0) panic("libsodium could not be initialised");
}

}  // namespace zelk
