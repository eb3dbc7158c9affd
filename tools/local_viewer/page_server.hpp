// A small HTTP/1.1 server on 127.0.0.1 for the local viewer page: every
// connection is served on its own (a browser's idle, speculative connection
// holds nobody up), requests and bodies are bounded, and a connection idle
// for 30 s is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace zelk::tools {

struct PageRequest {
  std::string method;  // "GET", "POST", …
  std::string target;  // as in the request line: path and query
  std::string key;     // the "X-Zelk-Key" header, empty when absent
  std::string body;
};

struct PageResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// The largest request body taken (an SDP is a few kilobytes).
inline constexpr std::size_t kMaxRequestBody = std::size_t{1} << 20;

// Owned by the tool's main thread. Its own thread runs every connection and
// calls the handler, one request at a time.
class PageServer {
 public:
  using Handler = std::function<PageResponse(const PageRequest&)>;

  // Listens on 127.0.0.1:`port` (0: a free port) and serves at once.
  static Result<std::unique_ptr<PageServer>> start(std::uint16_t port, Handler handler);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;

 private:
  struct Impl;
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::tools
