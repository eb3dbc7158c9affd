// The messages of a connection's "cursor" data channel, from which the viewer
// draws the host's pointer itself: where the pointer is on one screen, and
// what it looks like. One compact JSON object per text message, members in a
// fixed order; the viewer reads them as they are written here.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/write.hpp"
#include "media/cursor.hpp"
#include "transport/data_channel.hpp"

namespace zelk::transport::webrtc {

// A pointer image as the capturer reports it.
using media::CursorShape;

// The pointer on one screen, in pixels from that monitor's top-left corner.
// A hidden pointer keeps its last coordinates.
struct CursorPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  std::uint32_t screen = 0;  // the viewer's screen index, as in track "screen-<n>"
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

using CursorMessage = std::variant<CursorPosition, CursorShape>;

// {"type":"position","x":X,"y":Y,"visible":V,"screen":S} or
// {"type":"shape","width":W,"height":H,"hotspot_x":HX,"hotspot_y":HY,"bgra":"P"}
// with P the pixel bytes as lowercase hex.
void write_cursor_message(const CursorMessage& message, json::Writer& out);
// The whole text; writing into memory does not fail.
Result<std::string, json::Error> cursor_message_text(const CursorMessage& message);

// Writes the message and sends it as one text message on `cursor` (the
// connection's "cursor" channel), waiting until the stack has taken it.
// Fails with the channel's send error; the caller decides whether to retry.
boost::asio::awaitable<Result<void, TransportError>> send_cursor(DataChannel& cursor, const CursorMessage& message);

}  // namespace zelk::transport::webrtc
