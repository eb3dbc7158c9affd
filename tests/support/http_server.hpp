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

// Owned by one test. Its thread accepts and serves connections one at a time;
// `mutex_` guards `requests_`. A request is recorded before it is answered, so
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
  void serve();
  void serve_connection(int fd);
  // Until the client closes its end or the server stops.
  void hold(int fd);
  void stream_forever(int fd);
  bool stopping() const;

  Responder respond_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace zelk::test
