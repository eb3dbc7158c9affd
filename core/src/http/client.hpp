// A minimal HTTP/1.1 client on libcurl: one JSON POST, the answer's status.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace zelk::http {

// Posts `body` with "content-type: application/json" on a fresh connection,
// with libcurl's defaults otherwise (no time-outs, redirects not followed,
// server certificates verified) and the proxy that `proxy_for` picks from the
// process environment. The answer's body is not read.
//
// Returns the status of an answer with a status below 400. Everything else is
// an error with libcurl's text: no connection, a failed TLS handshake, an
// invalid URL, and an answer from 400 to 599 ("the requested URL returned
// error: 503"). A URL that is not https is refused before anything is sent,
// except plain http to a loopback host.
//
// Blocking; safe to call from several threads at once.
Result<int> post_json(std::string_view url, std::string_view body);

}  // namespace zelk::http
