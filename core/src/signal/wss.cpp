#include "signal/wss.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http/proxy.hpp"
#include "runtime/runtime.hpp"
#include "signal/roots.hpp"

namespace zelk::signal::wss {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

LinkError protocol(std::string detail) { return LinkError{LinkError::Kind::Protocol, std::move(detail)}; }

// The WebSocket and HTTP layers report what the other side said or did
// wrong; everything else (resolver, sockets, TLS) is the network's failure.
LinkError from_code(const error_code& ec) {
  // The server going away in the middle of the upgrade is a broken connection.
  if (ec == beast::http::error::end_of_stream) return LinkError{LinkError::Kind::Io, ec.message()};
  const bool layer = ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
                     ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category();
  return LinkError{layer ? LinkError::Kind::Protocol : LinkError::Kind::Io, ec.message()};
}

// The stream ended without an error of its own: a close frame, or the peer
// closing the socket (with TLS, without its close_notify).
bool ended(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Closes the socket under `stream` at once. What is pending on it is
// cancelled first, while the socket is still open: a close alone leaves it to
// the platform to end those operations, and Wine now and then never reports a
// write ended that way, which holds whatever waits for it (asio's shutdown of
// the runtime among them) for good.
template <class Stream>
void close_socket_now(Stream& stream) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  error_code ignored;
  socket.cancel(ignored);
  socket.close(ignored);
}

// The layer right under the WebSocket stream. Beast fails a connection whose
// peer broke the protocol (a text frame that is not UTF-8, a frame too large)
// or sent a close frame by writing a close frame of its own and then waiting
// for the peer to close the connection: a broker that never does would hold
// the client for ever. This client starts no closing handshake, so once the
// WebSocket layer has left its open state by itself the gate lets no byte
// out: the write is refused and the socket closed at once, which ends
// Beast's read with an error.
template <class Next>
class Gate {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit Gate(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // From now on a write passes only while `open()` holds.
  void guard(std::function<bool()> open) { open_ = std::move(open); }
  // Whether the gate has refused a write and closed the socket.
  bool shut() const { return shut_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& bytes) {
          if (!open_ || open_()) {
            next_.async_write_some(bytes, std::move(handler));
            return;
          }
          shut_ = true;
          close_socket();
          complete_later(std::move(handler), error_code(asio::error::connection_aborted), std::size_t{0});
        },
        token, buffers);
  }

  // Beast's end of a connection: nothing is waited for.
  template <class Handler>
  friend void async_teardown(beast::role_type, Gate& gate, Handler&& handler) {
    gate.close_socket();
    gate.complete_later(std::forward<Handler>(handler), error_code());
  }
  friend void teardown(beast::role_type, Gate& gate, error_code& ec) {
    gate.close_socket();
    ec = {};
  }

 private:
  void close_socket() { close_socket_now(next_); }

  // A completion is never run from inside the call that started the operation.
  template <class Handler, class... Args>
  void complete_later(Handler&& handler, Args... args) {
    auto ex = asio::get_associated_executor(handler, get_executor());
    asio::post(ex, [handler = std::forward<Handler>(handler), args...]() mutable { std::move(handler)(args...); });
  }

  Next next_;
  std::function<bool()> open_;
  bool shut_ = false;
};

template <class Next>
constexpr bool kSecure = !std::is_same_v<Next, beast::tcp_stream>;

// One connection over `Next` (a TCP stream, or TLS over one). Shared by its
// owner and its reading task; both run on `strand_`.
template <class Next>
class BeastLink final : public Link, public std::enable_shared_from_this<BeastLink<Next>> {
 public:
  BeastLink(asio::any_io_executor strand, Endpoint endpoint, Trust trust,
            std::pair<runtime::BoundedSender<Frame>, runtime::Receiver<Frame>> frames,
            std::pair<runtime::BoundedSender<Pong>, runtime::Receiver<Pong>> pongs)
      : Link(std::move(frames.second), std::move(pongs.second)),
        strand_(strand),
        endpoint_(std::move(endpoint)),
        trust_(std::move(trust)),
        tls_(ssl::context::tls_client),
        resolver_(strand),
        ws_(make_stream(strand)),
        frames_tx_(std::move(frames.first)),
        pongs_tx_(std::move(pongs.first)) {}

  asio::awaitable<Result<void, LinkError>> open() override {
    auto self = this->shared_from_this();
    error_code ec;
    if constexpr (kSecure<Next>) {
      if (auto ready = set_up_tls(); !ready) co_return fail(ready.error());
    }

    auto found = co_await resolver_.async_resolve(endpoint_.host, std::to_string(endpoint_.port),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (dropped_) co_return fail(dropped());
    if (ec) co_return fail(from_code(ec));
    std::vector<tcp::endpoint> addresses;
    for (const auto& entry : found) {
      // Plain ws was allowed for this computer only; a name that resolves
      // elsewhere must not take the clear text away.
      if (!endpoint_.secure && !entry.endpoint().address().is_loopback()) continue;
      addresses.push_back(entry.endpoint());
    }
    if (addresses.empty()) co_return fail(protocol("the host has no address on this computer"));

    co_await beast::get_lowest_layer(ws_).async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
    if (dropped_) co_return fail(dropped());
    if (ec) co_return fail(from_code(ec));

    if constexpr (kSecure<Next>) {
      co_await ws_.next_layer().next_layer().async_handshake(ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (dropped_) co_return fail(dropped());
      if (ec) co_return fail(LinkError{LinkError::Kind::Io, ec.message()});
    }

    // Only the standard upgrade headers: Beast adds its own User-Agent.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ws_.read_message_max(kMaxMessageBytes);
    const std::string host = host_header(endpoint_);
    co_await ws_.async_handshake(host, endpoint_.target, asio::redirect_error(asio::use_awaitable, ec));
    if (dropped_) co_return fail(dropped());
    if (ec) co_return fail(from_code(ec));

    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // A full queue already says "a pong came".
      if (kind == websocket::frame_type::pong) (void)pongs_tx_.try_send(Pong{});
      if (kind == websocket::frame_type::close) peer_closed_ = true;
    });
    ws_.next_layer().guard([this] { return ws_.is_open(); });
    runtime::spawn(strand_, [self]() { return self->read_frames(); });
    co_return Result<void, LinkError>{};
  }

  asio::awaitable<Result<void, LinkError>> write_text(std::string_view text) override {
    auto self = this->shared_from_this();
    error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (dropped_) co_return fail(dropped());
    if (ec) co_return fail(from_code(ec));
    co_return Result<void, LinkError>{};
  }

  asio::awaitable<Result<void, LinkError>> ping() override {
    auto self = this->shared_from_this();
    error_code ec;
    co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    if (dropped_) co_return fail(dropped());
    if (ec) co_return fail(from_code(ec));
    co_return Result<void, LinkError>{};
  }

  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    resolver_.cancel();
    close_socket_now(ws_);
    // The owner sees the channels closed. Emptying the queue wakes a reader
    // waiting for room, which then finds its channel closed and ends.
    frames_tx_.close();
    pongs_tx_.close();
    while (frames().try_recv()) {
    }
  }

 private:
  // Built after `tls_` (members are built in order), which the TLS stream takes.
  websocket::stream<Gate<Next>> make_stream(asio::any_io_executor strand) {
    if constexpr (kSecure<Next>) {
      return websocket::stream<Gate<Next>>(strand, tls_);
    } else {
      return websocket::stream<Gate<Next>>(strand);
    }
  }

  static LinkError dropped() { return LinkError{LinkError::Kind::Io, "the connection was dropped"}; }

  Result<void, LinkError> set_up_tls() {
    if (auto roots = add_system_roots(tls_.native_handle()); !roots) {
      return fail(LinkError{LinkError::Kind::Io, "the trusted roots could not be loaded: " + roots.error().text()});
    }
    error_code ec;
    if (!trust_.extra_roots_pem.empty()) {
      tls_.add_certificate_authority(asio::buffer(trust_.extra_roots_pem), ec);
      if (ec) return fail(protocol("the extra trusted certificates are not valid: " + ec.message()));
    }
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.set_verify_mode(ssl::verify_peer);
    auto& stream = ws_.next_layer().next_layer();
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(endpoint_.host));
    // Server name indication is for names only; an address is never sent.
    if (!is_ip_literal(endpoint_.host) &&
        SSL_set_tlsext_host_name(stream.native_handle(), endpoint_.host.c_str()) != 1) {
      return fail(protocol("the server name could not be set"));
    }
    return {};
  }

  asio::awaitable<void> read_frames() {
    auto self = this->shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      Frame frame;
      if (ec && ws_.next_layer().shut()) {
        // The gate ended the connection in place of a closing handshake.
        if (peer_closed_) {
          frame.kind = Frame::Kind::Closed;
        } else {
          frame.kind = Frame::Kind::Failed;
          frame.error = protocol("the broker broke the WebSocket protocol: " + ec.message());
        }
      } else if (ec) {
        if (ended(ec)) {
          frame.kind = Frame::Kind::Closed;
        } else {
          frame.kind = Frame::Kind::Failed;
          frame.error = from_code(ec);
        }
      } else if (ws_.got_text()) {
        frame.text = beast::buffers_to_string(buffer.data());
      } else {
        continue;  // binary frames carry nothing here
      }
      const bool last = frame.kind != Frame::Kind::Text;
      auto send = frames_tx_.send(std::move(frame));
      auto sent = co_await std::move(send);
      if (!sent || last || dropped_) co_return;
    }
  }

  asio::any_io_executor strand_;
  Endpoint endpoint_;
  Trust trust_;
  ssl::context tls_;  // unused for plain ws; must outlive ws_
  tcp::resolver resolver_;
  websocket::stream<Gate<Next>> ws_;
  runtime::BoundedSender<Frame> frames_tx_;
  runtime::BoundedSender<Pong> pongs_tx_;
  bool dropped_ = false;
  bool peer_closed_ = false;  // a close frame came
};

}  // namespace

Result<Endpoint, LinkError> parse_endpoint(std::string_view url) {
  // No blank or control character anywhere: the host and path end up in the
  // upgrade request's header lines.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return fail(protocol("the URL holds a blank or a control character"));
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return fail(protocol("the URL has no scheme"));
  Endpoint endpoint;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme == "wss") {
    endpoint.secure = true;
    endpoint.port = 443;
  } else if (scheme == "ws") {
    endpoint.secure = false;
    endpoint.port = 80;
  } else {
    return fail(protocol("the URL scheme is not ws or wss: " + scheme));
  }

  std::string_view rest = url.substr(colon + 3);
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return fail(protocol("the URL carries user information"));

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(protocol("the URL's IPv6 address is not closed"));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail(protocol("the URL's host is followed by text"));
      port = after.substr(1);
    }
  } else {
    const auto port_at = authority.find(':');
    host = authority.substr(0, port_at);
    if (port_at != std::string_view::npos) port = authority.substr(port_at + 1);
  }
  if (host.empty()) return fail(protocol("the URL has no host"));
  if (!port.empty()) {
    unsigned value = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
    if (parsed.ec != std::errc{} || parsed.ptr != port.data() + port.size() || value == 0 || value > 65535)
      return fail(protocol("the URL's port is not valid"));
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  endpoint.host = lower(host);

  if (const auto fragment = path.find('#'); fragment != std::string_view::npos) path = path.substr(0, fragment);
  if (path.empty()) {
    endpoint.target = "/";
  } else if (path.starts_with('?')) {
    endpoint.target = "/" + std::string(path);
  } else {
    endpoint.target = std::string(path);
  }

  if (!endpoint.secure && !http::is_loopback_host(endpoint.host))
    return fail(protocol("plain ws is refused for a host other than this computer: " + endpoint.host));
  return endpoint;
}

std::string host_header(const Endpoint& endpoint) {
  std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  const std::uint16_t usual = endpoint.secure ? 443 : 80;
  if (endpoint.port != usual) host += ":" + std::to_string(endpoint.port);
  return host;
}

std::shared_ptr<Link> make_link(asio::any_io_executor strand, Endpoint endpoint, Trust trust) {
  // Room for a few messages; the reader waits for the owner beyond that.
  auto frames = runtime::bounded_channel<Frame>(8);
  auto pongs = runtime::bounded_channel<Pong>(1);
  if (endpoint.secure) {
    return std::make_shared<BeastLink<beast::ssl_stream<beast::tcp_stream>>>(
        strand, std::move(endpoint), std::move(trust), std::move(frames), std::move(pongs));
  }
  return std::make_shared<BeastLink<beast::tcp_stream>>(strand, std::move(endpoint), std::move(trust),
                                                        std::move(frames), std::move(pongs));
}

}  // namespace zelk::signal::wss
