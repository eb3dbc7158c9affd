// The WebSocket connection under the broker client: plain ws to this
// computer, or TLS-protected wss verified against the system's trusted roots.
// Beast and OpenSSL stay behind this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "runtime/channel.hpp"

namespace zelk::signal::wss {

// A frame larger than this ends the connection; the largest broker message
// (an SDP offer with every candidate) stays far below it.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

// Where a broker URL leads.
struct Endpoint {
  bool secure = true;
  std::string host;  // lower case, an IPv6 address without brackets
  std::uint16_t port = 443;
  std::string target = "/";  // path and query

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Why the connection could not be made or used. `Io` is the network's fault
// (no address, no route, a failed TLS handshake, a broken connection);
// `Protocol` everything else (a URL that cannot be used, a refused upgrade, a
// protocol violation).
struct LinkError {
  enum class Kind : std::uint8_t { Io, Protocol };
  Kind kind = Kind::Io;
  std::string detail;  // for diagnosis only

  std::string text() const { return detail; }
};

// The URL's parts. Only "ws://" and "wss://" URLs with a host are accepted,
// and plain ws only towards this computer: the broker carries relay
// credentials and session descriptions, which must not cross a network in
// the clear.
Result<Endpoint, LinkError> parse_endpoint(std::string_view url);

// The Host header's value: the host (IPv6 in brackets) and the port unless it
// is the scheme's default.
std::string host_header(const Endpoint& endpoint);

// What the connection read, in order. After `Closed` or `Failed` nothing follows.
struct Frame {
  enum class Kind : std::uint8_t {
    Text,    // one text message
    Closed,  // a close frame came, or the stream ended
    Failed,  // reading failed
  };
  Kind kind = Kind::Text;
  std::string text;  // Text
  LinkError error;   // Failed
};

// A pong came (its payload does not matter).
struct Pong {};

// Certificates trusted besides the system's roots, as PEM; only tests set it.
struct Trust {
  std::string extra_roots_pem;
};

// One WebSocket connection. Used only from tasks on the strand it was made
// with; it reads by itself from `open` on, so frames and pongs arrive while
// the owner writes.
class Link {
 public:
  virtual ~Link() = default;

  // Resolves, connects, runs TLS for wss and the upgrade with only the
  // standard headers; then starts reading.
  virtual boost::asio::awaitable<Result<void, LinkError>> open() = 0;
  // Sends one text frame and waits until it is written.
  virtual boost::asio::awaitable<Result<void, LinkError>> write_text(std::string_view text) = 0;
  // Sends a ping with an empty payload.
  virtual boost::asio::awaitable<Result<void, LinkError>> ping() = 0;
  // Abandons whatever is pending and closes the socket; nothing is sent.
  virtual void drop() = 0;

  // Text frames, then one `Closed` or `Failed`. Held back while the owner has
  // not taken the earlier ones, so a flood cannot fill memory.
  runtime::Receiver<Frame>& frames() { return frames_; }
  // Pongs; at most one waits, more would say nothing new.
  runtime::Receiver<Pong>& pongs() { return pongs_; }

 protected:
  Link(runtime::Receiver<Frame> frames, runtime::Receiver<Pong> pongs)
      : frames_(std::move(frames)), pongs_(std::move(pongs)) {}

 private:
  runtime::Receiver<Frame> frames_;
  runtime::Receiver<Pong> pongs_;
};

// A connection to `endpoint`, not yet opened. `strand` must serialise every
// task that uses it.
std::shared_ptr<Link> make_link(boost::asio::any_io_executor strand, Endpoint endpoint, Trust trust);

}  // namespace zelk::signal::wss
