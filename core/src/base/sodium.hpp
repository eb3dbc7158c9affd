// libsodium's one-time set-up, shared by every module that calls it.
#pragma once

namespace zelk {

// Initialises libsodium (idempotent and thread-safe: later calls return at
// once); panics when the library cannot start, since no key or hash could then
// be trusted.
void ensure_sodium();

}  // namespace zelk
