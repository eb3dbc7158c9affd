// A signalling broker for tests on 127.0.0.1, over ws or wss: it challenges
// every connection, checks the Ed25519 registration signature, gives each
// device key a stable ID, relays messages by `to` (adding `from`, and the
// sender's public key where the receiver verifies an attestation), answers
// turn_request and report, answers a session_request for an ID nobody holds
// with the decision unreachable (other messages to such an ID are dropped),
// and records everything it received. A script
// chooses its faults for new connections; a test can also push frames, close
// or cut a connection.
//
// For wss it makes a test CA and a server certificate at start; `ca_pem()` is
// what a client must trust to reach it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/key.hpp"
#include "signal/messages.hpp"
#include "support/limits.hpp"
#include "support/turn_server.hpp"

namespace zelk::test {

// What the broker does with connections accepted after the script is set.
struct BrokerScript {
  // false: upgrade, then say nothing at all (the client's registration runs out of time).
  bool send_challenge = true;
  // A text frame sent in place of the challenge (garbage, or a message of the wrong kind).
  std::optional<std::string> opening_text{};
  // Send the challenge, then a close frame, without waiting for register.
  bool close_after_challenge = false;
  // Answer a valid register with rejected{reason}, then close.
  std::optional<std::string> reject_with{};
  // Answer the HTTP upgrade request with 403 Forbidden.
  bool refuse_upgrade = false;
  // false: stop reading once the device is registered, so its pings go
  // unanswered (and later messages from it are not recorded).
  bool answer_pings = true;
  // Waited before every frame the broker writes.
  std::chrono::milliseconds answer_delay{0};
};

struct BrokerOptions {
  bool tls = false;  // wss with a test CA, else plain ws
  // Names the server certificate is valid for: IPv4 addresses become IP
  // entries, everything else DNS entries.
  std::vector<std::string> certificate_hosts = {"localhost", "127.0.0.1"};
  // The relay whose short-lived credentials every turn_request gets; unset:
  // those of `default_turn_credentials`.
  std::optional<TurnRelay> turn_relay{};
};

// One message a registered device sent, in arrival order.
struct BrokerReceived {
  std::string from;  // the sender's ID
  signal::ToBroker message;
};

struct BrokerRegistration {
  std::string id;
  identity::PublicKey public_key{};
  std::uint16_t version = 0;
  std::string app_version;
};

// Everything recorded so far.
struct BrokerRecords {
  std::size_t connections = 0;  // TCP connections accepted
  std::size_t ended = 0;        // connections finished on the broker's side
  // Every upgrade request's headers, names in lower case, in arrival order.
  std::vector<std::map<std::string, std::string>> upgrades;
  std::vector<BrokerRegistration> registrations;
  std::vector<BrokerReceived> received;
  std::size_t unreadable_frames = 0;  // text frames that were no `ToBroker`
  std::size_t close_frames = 0;       // close frames that came from clients
};

// Owned by one test. Its own thread runs every connection; `mutex_` in the
// implementation guards the script, the credentials and the records, so every
// member function may be called from any thread.
class TestBroker {
 public:
  // Listens on a free port of 127.0.0.1 at once.
  explicit TestBroker(BrokerOptions options = {});
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/v1/ws", or "wss://localhost:<port>/v1/ws".
  std::string url() const;
  // The same on another host name (for the certificate's name check).
  std::string url_on(std::string_view host) const;
  // The test CA's certificate in PEM; empty for ws.
  const std::string& ca_pem() const;

  void set_script(BrokerScript script);
  // What turn_request gets from now on, in place of fresh relay credentials.
  void set_turn_credentials(signal::from_broker::TurnCredentials credentials);
  // From now on turn_request from `id` goes unanswered, so a request it
  // accepted stays where consent left it.
  void hold_turn_requests(std::string id);
  // Gives the next new device key this ID instead of the next number.
  void assign_next_id(std::string id);

  BrokerRecords records() const;
  // Waits until `done` holds for the records, at most `limit`; whether it did.
  bool wait_until(const std::function<bool(const BrokerRecords&)>& done,
                  std::chrono::milliseconds limit = allowing(kHandOff)) const;
  // Shorthands of wait_until.
  bool wait_registrations(std::size_t count) const;
  bool wait_received(std::size_t count) const;

  // Actions on the newest live connection registered under `id`; each returns
  // once the broker's thread has queued the frame (frames keep their order)
  // and false when there is no such connection.
  bool send(std::string_view id, const signal::FromBroker& message);
  bool send_text(std::string_view id, std::string text);
  bool send_binary(std::string_view id, std::string bytes);
  // A close frame after everything queued before it.
  bool close(std::string_view id);
  // Cuts the TCP connection without a close frame.
  bool drop(std::string_view id);

  // Closes every connection and the listener; also done by the destructor.
  void stop();

  // Credentials of the process's shared coturn for `device_id`, fresh for
  // 10 minutes; where coturn is missing, fixed ones of a relay address where
  // nothing answers.
  static signal::from_broker::TurnCredentials default_turn_credentials(std::string_view device_id = "test");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::test
