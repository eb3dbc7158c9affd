// The test HTTP server, in the test-support library.
#include "support/http_server.hpp"

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace zelk::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// asio::write keeps writing until every byte is sent or an error occurs; this is a blocking write
// on the server's thread.
bool send_all(tcp::socket& socket, std::string_view bytes) {
  error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  return !ec;
}

// Child processes that tests start must not keep the server's sockets open.
void close_on_exec([[maybe_unused]] auto& socket) {
#ifndef _WIN32
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

// The conversion through unsigned char keeps std::tolower's argument non-negative. Header names
// and the Expect value are lowered, so lookups like "content-length" match any case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Only spaces and tabs are removed; "  text/plain\t" gives "text/plain".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A status not listed goes out as, for example, "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// The status comes from `answer`; the body is empty and the delivery is Whole.
HttpServer::HttpServer(Answer answer)
    : HttpServer(Responder([answer = std::move(answer)](const HttpRequest& request) {
        return HttpResponse{answer(request), "text/plain", ""};
      })) {}

// Binding to port 0 lets the system pick a free port, which is read back once the socket is
// listening. The thread starts last, after accept_next has queued work, so io_.run() has something
// to wait on and does not return at once.
HttpServer::HttpServer(Responder respond) : respond_(std::move(respond)), chunk_(16384, 'z') {
  error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  // Each step runs only when the one before it succeeded, so `ec` holds the first failure.
  if (acceptor_.open(loopback.protocol(), ec); !ec) acceptor_.bind(loopback, ec);
  if (!ec) acceptor_.listen(16, ec);
  if (ec) throw std::runtime_error("cannot start the test HTTP server: " + ec.message());
  close_on_exec(acceptor_);
  port_ = acceptor_.local_endpoint().port();
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

// Closing both sockets cancels what waits on them (a held connection, an
// endless body); with no work left the server's thread ends.
HttpServer::~HttpServer() {
  // The closing is posted so it runs on the server's thread, between handlers that use the same
  // sockets. join() then waits until run() has no work left.
  asio::post(io_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    connection_.close(ignored);
  });
  thread_.join();
}

std::string HttpServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::accept_next() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    // Once the destructor has closed the acceptor, the handler returns without re-arming, so the
    // io_context runs out of work. Any other error just retries.
    if (!acceptor_.is_open()) return;
    if (ec) return accept_next();
    close_on_exec(socket);
    connection_ = std::move(socket);
    serve_connection();
  });
}

// Only one connection exists at a time, because the next accept is armed only here.
void HttpServer::finish_connection() {
  error_code ignored;
  connection_.close(ignored);
  if (acceptor_.is_open()) accept_next();
}

// The request is read with blocking calls on the server's thread, so posted work, including the
// destructor's close, waits until the request has been read.
void HttpServer::serve_connection() {
  std::string data;
  char buffer[16384];
  auto read_more = [&] {
    error_code ec;
    const std::size_t n = connection_.read_some(asio::buffer(buffer), ec);
    if (ec || n == 0) return false;
    data.append(buffer, n);
    return true;
  };

  std::size_t header_end;
  // header_end is the start of the blank line; data read past it already belongs to the body.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return finish_connection();
  }
  HttpRequest request;
  // "GET /a HTTP/1.1" gives first=3 and second=6, so the method is "GET" and the target is
  // substr(4, 2), "/a".
  std::string_view head(data.data(), header_end);
  std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  head.remove_prefix(std::min(head.size(), line.size() + 2));
  while (!head.empty()) {
    // The last header has no CRLF of its own inside `head`, so find returns npos and min clips the
    // end to the size.
    const std::size_t end = std::min(head.find("\r\n"), head.size());
    const std::string_view header = head.substr(0, end);
    const std::size_t colon = header.find(':');
    if (colon != std::string_view::npos) {
      // Lines without a colon are skipped, and a repeated header name keeps its last value.
      request.headers[lower(std::string(header.substr(0, colon)))] = std::string(trim(header.substr(colon + 1)));
    }
    head.remove_prefix(std::min(head.size(), end + 2));
  }

  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
  // A client that sent this waits for the interim reply before it sends the body.
  if (auto it = request.headers.find("expect"); it != request.headers.end() && lower(it->second) == "100-continue") {
    if (!send_all(connection_, "HTTP/1.1 100 Continue\r\n\r\n")) return finish_connection();
  }
  // This removes the head and the four terminator bytes, leaving only the body bytes already
  // received.
  data.erase(0, header_end + 4);
  while (data.size() < length) {
    if (!read_more()) return finish_connection();
  }
  request.body = data.substr(0, length);

  // The request is recorded before anything is sent, so a client holding its answer finds its
  // request in requests().
  const HttpResponse response = respond_(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  switch (response.delivery) {
    case HttpResponse::Delivery::Whole: {
      send_all(connection_,
               fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           response.status, reason(response.status), response.content_type, response.body.size(),
                           response.body));
      error_code ignored;
      // Shutting down the send side marks the end of the response for the client before the socket
      // is closed.
      connection_.shutdown(tcp::socket::shutdown_send, ignored);
      return finish_connection();
    }
    case HttpResponse::Delivery::Never:
      return hold();
    case HttpResponse::Delivery::EndlessBody:
      // Without a Content-Length, the body ends only when the connection closes.
      if (!send_all(connection_, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n\r\n",
                                             response.status, reason(response.status), response.content_type))) {
        return finish_connection();
      }
      return stream_forever();
  }
}

// Whatever the client still sends is read and dropped; its leaving (or the
// server's stop, which closes the socket) ends the wait.
void HttpServer::hold() {
  // The read is asynchronous, so the thread stays free for the destructor's posted close, which
  // fails this read and ends the hold.
  connection_.async_read_some(asio::buffer(&held_byte_, 1), [this](error_code ec, std::size_t) {
    if (ec) return finish_connection();
    hold();
  });
}

void HttpServer::stream_forever() {
  // The same 16384-byte chunk is written again after each completed write, until a write fails
  // because the client left or the socket was closed.
  asio::async_write(connection_, asio::buffer(chunk_), [this](error_code ec, std::size_t) {
    if (ec) return finish_connection();
    stream_forever();
  });
}

}  // namespace zelk::test
