// A small HTTP/1.1 server on 127.0.0.1 for tests: one request a connection,
// answered with a status (and, where the test gives one, a body) chosen by
// the test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zelk::test {

struct HttpRequest {
  std::string method;
  std::string target;                          // as in the request line
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  // How the answer goes out: whole; never (the request is read, then nothing
  // comes until the client leaves); or the head and then a body without end.
  enum class Delivery { Whole, Never, EndlessBody };

  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  Delivery delivery = Delivery::Whole;
};

// Owned by one test. Its thread runs `io_`, which accepts and serves
// connections one at a time; `mutex_` guards `requests_`. A request is recorded before it is answered, so
// a client that has its answer finds its request in `requests()`.
class HttpServer {
 public:
  // The status for a request; called on the server's thread.
  using Answer = std::function<int(const HttpRequest&)>;
  // The whole response for a request; called on the server's thread.
  using Responder = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Answer answer = [](const HttpRequest&) { return 200; });
  explicit HttpServer(Responder respond);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  std::vector<HttpRequest> requests() const;

 private:
  void accept_next();
  // Reads the request on `connection_` and answers it; the next connection
  // is accepted once this one is done.
  void serve_connection();
  // Until the client closes its end or the server stops.
  void hold();
  void stream_forever();
  void finish_connection();

  Responder respond_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::ip::tcp::socket connection_{io_};
  std::string chunk_;  // what an endless body repeats
  char held_byte_ = 0;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace zelk::test
