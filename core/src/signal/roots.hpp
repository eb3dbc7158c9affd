// The system's trusted root certificates for the broker's TLS connection:
// OpenSSL's configured store on Linux, the "ROOT" system store on Windows
// (OpenSSL there has no store of its own).
#pragma once

#include <openssl/ssl.h>

#include "base/error.hpp"

namespace zelk::signal::wss {

// Adds the system's trusted roots to what `context` verifies servers against.
Result<void> add_system_roots(SSL_CTX* context);

}  // namespace zelk::signal::wss
