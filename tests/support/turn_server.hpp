// A TURN relay on this machine for the tests and for `make run`: Debian's coturn
// (`turnserver`) with the TURN REST form of short-lived credentials, so that
// the relay path and relay-only sessions run against a real server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "signal/messages.hpp"

namespace zelk::test {

// What a broker needs to hand out credentials for a relay: where it listens
// and the secret the relay checks them with.
struct TurnRelay {
  std::string url;  // "turn:<address>:<port>?transport=udp"
  std::string secret;
};

// The credentials coturn's `use-auth-secret` accepts: the user name is
// "<unix expiry>:<device id>", the password base64(HMAC-SHA1(secret, user name)).
signal::from_broker::TurnCredentials turn_rest_credentials(
    const TurnRelay& relay, std::string_view device_id, std::uint32_t ttl_seconds,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Owned by whoever started it (a test, the test broker program, or the
// process-wide `shared()` one). The server lives from the constructor to the
// destructor, and dies with this process if that ends first.
class TurnServer {
 public:
  // Starts coturn with its log and pid file in `folder` (a temporary folder,
  // removed again, when empty) and returns once it answers on its port.
  // Throws when it cannot start.
  explicit TurnServer(std::filesystem::path folder = {});
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // Whether `turnserver` is installed where Debian puts it.
  static bool installed();
  // One server for the whole process, started on first use; nothing when
  // coturn is missing or did not start (said once on standard error).
  static const TurnServer* shared();

  std::uint16_t port() const;
  // The address it listens and relays on, handed out in its URL: the one an
  // engine binds by default (loopback on a machine without a route off it).
  // It also listens on 127.0.0.1.
  const std::string& address() const;
  std::string url() const;
  const TurnRelay& relay() const;
  // Fresh credentials for `device_id`, valid for `ttl_seconds` from now.
  signal::from_broker::TurnCredentials credentials(std::string_view device_id,
                                                   std::uint32_t ttl_seconds = 600) const;
  // coturn's log so far.
  std::string log_text() const;
  const std::filesystem::path& folder() const;
  pid_t pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::test
