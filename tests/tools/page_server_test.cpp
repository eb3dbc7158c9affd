/*
 * Checks the local page server end to end over real loopback sockets. Each test starts a server on
 * a port the system picks, with a handler that echoes the parsed request back, then writes raw
 * HTTP bytes and inspects the raw reply. The helper exchange opens one connection per request and
 * reads until the server closes it. So every request it sends either asks for Connection: close or
 * is one the server answers by closing.
 */
#include "local_viewer/page_server.hpp"

#include <chrono>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace zelk::tools {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sends `request` on a new connection and reads until the server closes it.
std::string exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // A read to end of stream finishes with an end-of-file error code, so ec is taken and ignored
  // and whatever arrived is returned. A server that kept the connection open would block here.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::unique_ptr<PageServer> echo_server() {
  // Port 0 lets the system choose a free port, which server->port() then reports. The handler
  // writes the method, target, X-Zelk-Key value and body into the reply so tests can see what was
  // parsed.
  auto server = PageServer::start(0, [](const PageRequest& r) {
    return PageResponse{200, "text/plain", r.method + " " + r.target + " key=" + r.key + " body=" + r.body};
  });
  EXPECT_TRUE(server) << server.error().text();
  return std::move(*server);
}

TEST(PageServer, AnswersEachRequestWithTheHandlersResponse) {
  auto server = echo_server();
  const auto answer = exchange(server->port(),
                               "POST /api/command?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zelk-Key: k1\r\n"
                               "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // Every reply must forbid caching, whatever the handler returned.
  EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << answer;
  // The target keeps its query string, the key comes from the X-Zelk-Key header, and the body is
  // exactly the five bytes named by Content-Length.
  EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST /api/command?x=1 key=k1 body=hello")) << answer;
}

// Browsers open connections ahead and leave them idle: such a connection
// must not hold up the page's own requests.
TEST(PageServer, AnIdleConnectionHoldsNobodyUp) {
  auto server = echo_server();
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::address_v4::loopback(), server->port()});
  // The idle socket sends an unfinished request line and stays open for the whole test; the second
  // connection must still get its full reply.
  asio::write(idle, asio::buffer(std::string("GET / HT")));
  const auto answer = exchange(server->port(), "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.ends_with("GET /a key= body=")) << answer;
}

TEST(PageServer, RefusesABodyOverTheLimit) {
  auto server = echo_server();
  // No body follows the headers. The size in Content-Length alone, one byte past kMaxRequestBody,
  // must draw the 400, and the server must close without Connection: close being asked.
  const auto answer = exchange(server->port(), fmt::format("POST /api/report HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                                           kMaxRequestBody + 1));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
}

TEST(PageServer, ListensOnLoopbackOnly) {
  auto server = echo_server();
  EXPECT_EQ(server->origin(), fmt::format("http://127.0.0.1:{}", server->port()));
  // A second server on the same port fails with a text naming it.
  auto second = PageServer::start(server->port(), [](const PageRequest&) { return PageResponse{}; });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find(fmt::format("127.0.0.1:{}", server->port())), std::string::npos);
}

}  // namespace
}  // namespace zelk::tools
