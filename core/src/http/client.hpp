// A minimal HTTP/1.1 client on libcurl: one JSON POST, the answer's status.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string_view>

#include "base/error.hpp"
#include "runtime/clock.hpp"

namespace zelk::http {

// Bounds of one request: the connection must be made within the first, the
// whole exchange done within the second. The answer's body is not used;
// reading stops after the third and the answer's status stands.
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr std::size_t kMaxAnswerBodyBytes = 64 * 1024;

struct RequestOptions {
  // Where the time-outs' time comes from; the process's real clock when null.
  runtime::Clock* clock = nullptr;
  // A stop request ends the request (within about a second) as a failure.
  std::stop_token stop;
};

// Posts `body` with "content-type: application/json" on a fresh connection,
// redirects not followed, server certificates verified, and the proxy that
// `proxy_for` picks from the process environment, within the bounds above.
//
// Returns the status of an answer with a status below 400. Everything else is
// an error with libcurl's text or one of ours: no connection, a failed TLS
// handshake, an invalid URL, an answer from 400 to 599 ("the requested URL
// returned error: 503"), a time-out or a stop. A URL that is not https is
// refused before anything is sent, except plain http to a loopback host.
//
// Blocking; safe to call from several threads at once.
Result<int> post_json(std::string_view url, std::string_view body, const RequestOptions& options = {});

}  // namespace zelk::http
