/*
 * Serves HTTP/1.1 on the loopback address for one handler. start opens, binds and listens, spawns
 * the accept coroutine and runs the io_context on one thread of its own. Each accepted socket gets
 * its own serve coroutine that reads a bounded request, turns it into a PageRequest, calls the
 * handler and writes the answer until the peer closes, an error occurs or the connection idles.
 * All coroutines share that thread, so handler calls never overlap. The destructor posts the
 * shutdown onto that thread and joins it.
 */
#include "local_viewer/page_server.hpp"

#include <fcntl.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace zelk::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Set before every read and write; when it expires, tcp_stream cancels the pending operation and
// the connection ends.
constexpr auto kIdle = std::chrono::seconds(30);

// The children the tool starts must not inherit the server's sockets.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The int status is cast straight to http::status, so 404 becomes not_found; prepare_payload sets
// Content-Length from the moved body.
http::response<http::string_body> to_http(PageResponse answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  response.set(http::field::content_type, answer.content_type);
  // Every answer is about the current session: nothing may be cached.
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(keep_alive);
  response.body() = std::move(answer.body);
  response.prepare_payload();
  return response;
}

}  // namespace

struct PageServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  std::uint16_t port = 0;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      // A parser takes one message, so each request gets a fresh one; the buffer outlives the loop
      // so bytes already read past one request remain for the next.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      parser.header_limit(16 * 1024);
      stream.expires_after(kIdle);
      beast::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Too large or malformed: say so once; a closed or idle connection just ends.
        const bool refused = ec != http::error::end_of_stream &&
                             ec.category() == http::make_error_code(http::error::body_limit).category();
        if (refused) {
          // The request's version is unknown here, so HTTP/1.1 is used, and the connection is
          // closed afterwards.
          auto refusal = to_http({400, "text/plain; charset=utf-8", "malformed or oversized request"}, 11, false);
          stream.expires_after(kIdle);
          co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      auto request = parser.release();
      PageRequest page{std::string(request.method_string()), std::string(request.target()),
                       std::string(request["X-Zelk-Key"]), std::move(request.body())};
      auto response = to_http(handler(page), request.version(), request.keep_alive());
      stream.expires_after(kIdle);
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      // Ends after a failed write or when the request did not ask to keep the connection open.
      if (ec || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Once the destructor closes the acceptor, the pending accept fails; testing is_open first
      // ends the loop instead of retrying forever.
      if (!acceptor.is_open()) co_return;
      // Other accept failures skip that connection and keep listening.
      if (ec) continue;
      close_on_exec(socket.native_handle());
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PageServer>> PageServer::start(std::uint16_t port, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  beast::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), port);
  // Each step runs only if the previous one succeeded, so ec holds the first failure.
  if (impl->acceptor.open(loopback.protocol(), ec); !ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(fmt::format("cannot serve the viewer page on 127.0.0.1:{}: {}", port, ec.message())));
  close_on_exec(impl->acceptor.native_handle());
  // With port 0 the system picks the port; reading it back lets port() report the real one.
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // The Impl stays at the same heap address after being moved into PageServer, so this pointer
  // stays valid until the destructor joins the thread.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

// Stopping the context drops every connection and the accept loop with it.
PageServer::~PageServer() {
  // Closing and stopping on the io thread keeps the acceptor from being touched by two threads;
  // stop makes run return so join can finish.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t PageServer::port() const { return impl_->port; }

std::string PageServer::origin() const { return fmt::format("http://127.0.0.1:{}", port()); }

}  // namespace zelk::tools
