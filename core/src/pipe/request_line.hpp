// Turning one pipe client's lines into requests for the engine.
#pragma once

#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ipc/lines.hpp"
#include "json/errors.hpp"
#include "pipe/request.hpp"

namespace zelk::ipc {

// The client closed the pipe, or sent a line over the limit.
struct EndOfInput {
  friend bool operator==(const EndOfInput&, const EndOfInput&) = default;
};

// The next outcome of one client: a request, the end of its input, a read
// error, or a line that is not one well-formed request. Every outcome but a
// request ends the service of that client.
using RequestLine = std::variant<session::Request, EndOfInput, ReadError, json::Error>;

// Waits for the client's next non-empty line and reads it as a `Request`.
// Its completion carries the request: to wait on a client and on something
// else at once, race `LineReader::wait_line` instead and then take the line
// with `try_take_request_line`.
boost::asio::awaitable<RequestLine> read_request_line(LineReader& reader);

// The outcome of the line that `LineReader::wait_line` has made ready, or
// nothing while none is ready. The line's bytes are wiped once read, whether
// it reads or not; a password taken from a line that then fails is wiped with
// the partial request.
std::optional<RequestLine> try_take_request_line(LineReader& reader);

}  // namespace zelk::ipc
