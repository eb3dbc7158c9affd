// The bridge between the local viewer page and a viewer agent's engine. The
// page asks for the engine's messages since the last it saw and sends the
// three commands a watching browser needs (Connect with its certificate's
// fingerprint, Answer with its SDP, End); the engine's messages are kept
// here, in order, until the page fetches them.
//
// Every request must carry the key the tool printed in the page's address:
// any local account (and any web page, through the browser) can reach
// 127.0.0.1, and none of them may watch or steer the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local_viewer/page_server.hpp"
#include "pipe/outgoing.hpp"
#include "pipe/request.hpp"
#include "runtime/channel.hpp"

namespace zelk::tools {

// How many of the engine's messages wait for the page; older ones go.
inline constexpr std::size_t kKeptMessages = 512;
// The largest report of the page that is kept.
inline constexpr std::size_t kMaxReportBytes = 64 * 1024;

// A fresh key: 32 lowercase hex digits from the system's random source.
std::string new_page_key();

// Shared by the page server's thread (`handle`) and the task that reads the
// engine's output (`take`); `mutex_` guards the kept messages, the host ID
// and the page's report.
class ViewerBridge {
 public:
  // `requests` reaches the engine; `page` is the HTML served at "/".
  ViewerBridge(runtime::Sender<session::Request> requests, std::string key, std::string page);

  // What every request of the page must carry.
  const std::string& key() const { return key_; }

  // The device ID the page offers to connect to (the host's, when known).
  void set_host_id(std::string id);

  // Keeps one message of the engine for the page.
  void take(const session::Outgoing& message);

  // Answers one request of the page:
  //   GET /?key=…                    the page
  //   GET /api/messages?after=N      {"next":…,"hostId":…,"messages":[…]}: the
  //                                  kept messages numbered N and later
  //   POST /api/command              one command line ({"Connect":{…}}, {"Answer":{…}}, "End")
  //   POST /api/report               the page's account of what it shows (JSON)
  PageResponse handle(const PageRequest& request);

  // The page's newest report; none before the first.
  std::optional<std::string> last_report() const;

 private:
  PageResponse messages(std::string_view query) const;
  PageResponse command(std::string_view body);
  PageResponse report(std::string body);

  runtime::Sender<session::Request> requests_;
  const std::string key_;
  const std::string page_;

  mutable std::mutex mutex_;
  std::deque<std::string> kept_;  // message lines, the oldest numbered `first_`
  std::uint64_t first_ = 0;
  std::optional<std::string> host_id_;
  std::optional<std::string> report_;
};

}  // namespace zelk::tools
