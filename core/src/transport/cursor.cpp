/*
 * Turns a cursor message into the compact JSON text of the "cursor" data channel and sends it.
 * `write_cursor_message` picks the variant's alternative and writes its members in a fixed order.
 * `cursor_message_text` drives that writer into a string. `send_cursor` sends the string, and a
 * write failure becomes a `Malformed` transport error before anything reaches the channel.
 */
#include "transport/cursor.hpp"

#include <utility>

namespace zelk::transport::webrtc {

namespace {

// Two lowercase hex digits a byte, in one pass into a buffer of the final size.
std::string lower_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The string is sized once to two characters a byte, so the loop only fills it: {0x1f, 0xa0}
  // gives "1fa0", high nibble first.
  std::string text(bytes.size() * 2, '\0');
  char* out = text.data();
  for (const std::uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0x0f];
  }
  return text;
}

}  // namespace

void write_cursor_message(const CursorMessage& message, json::Writer& out) {
  out.begin_object();
  if (const auto* position = std::get_if<CursorPosition>(&message)) {
    out.member("type", "position")
        .member("x", position->x)
        .member("y", position->y)
        .member("visible", position->visible)
        .member("screen", position->screen);
  } else {
    // The message holds one of two alternatives and the position case returned above, so this
    // `std::get` always finds a shape.
    const auto& shape = std::get<CursorShape>(message);
    out.member("type", "shape")
        .member("width", shape.width)
        .member("height", shape.height)
        .member("hotspot_x", shape.hotspot_x)
        .member("hotspot_y", shape.hotspot_y)
        .member("bgra", lower_hex(shape.pixels));
  }
  out.end_object();
}

Result<std::string, json::Error> cursor_message_text(const CursorMessage& message) {
  std::string text;
  text.reserve(128);  // a position fits; a shape grows it once
  json::Writer out(text);
  write_cursor_message(message, out);
  if (auto done = out.finish(); !done) return std::unexpected(std::move(done.error()));
  return text;
}

boost::asio::awaitable<Result<void, TransportError>> send_cursor(DataChannel& cursor, const CursorMessage& message) {
  auto text = cursor_message_text(message);
  // A write failure becomes error 706 and no text is sent.
  if (!text) co_return fail(TransportError(TransportError::Malformed{std::move(text.error())}));
  co_return co_await cursor.send_text(std::move(*text));
}

}  // namespace zelk::transport::webrtc
