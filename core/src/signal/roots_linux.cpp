/*
 * Points the TLS context at OpenSSL's configured default root locations, reporting failure with
 * OpenSSL's own error text.
 */
#include "signal/roots.hpp"

#include <openssl/err.h>

namespace zelk::signal::wss {

Result<void> add_system_roots(SSL_CTX* context) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    char text[256];
    // Takes the oldest queued OpenSSL error; texts longer than 255 characters are cut to fit the
    // buffer.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(Error(text));
  }
  return {};
}

}  // namespace zelk::signal::wss
