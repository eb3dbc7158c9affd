/*
 * Turns the reader's ready line into one RequestLine outcome, and read_request_line waits on the
 * reader until there is one. Read errors and end of input pass through without being parsed.
 */
#include "pipe/request_line.hpp"

#include <utility>

namespace zelk::ipc {

std::optional<RequestLine> try_take_request_line(LineReader& reader) {
  auto line = reader.try_take_line();
  if (!line) return std::nullopt;
  if (!*line) return RequestLine(std::in_place_type<ReadError>, std::move(line->error()));
  if (!**line) return RequestLine(EndOfInput{});
  auto request = session::parse_request(***line);
  // The wipe comes after parsing and before either branch returns, so the bytes are cleared
  // whether or not the line was a valid request.
  reader.wipe_line();
  if (!request) return RequestLine(std::in_place_type<json::Error>, std::move(request.error()));
  return RequestLine(std::in_place_type<session::Request>, std::move(*request));
}

boost::asio::awaitable<RequestLine> read_request_line(LineReader& reader) {
  for (;;) {
    if (auto outcome = try_take_request_line(reader)) co_return std::move(*outcome);
    co_await reader.wait_line();
  }
}

}  // namespace zelk::ipc
