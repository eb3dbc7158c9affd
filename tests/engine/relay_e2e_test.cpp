// Hosted sessions through the test broker's TURN relay (coturn on 127.0.0.1):
// relay-only sessions run through it with the short-lived credentials the
// broker hands out and are booked as relayed, sessions free to pick a path
// take the direct one on loopback, and credentials the relay refuses end a
// relay-only start with its text instead of holding it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/broker_peer.hpp"
#include "engine/hosted_scene.hpp"
#include "support/turn_server.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// ZELK_ICE_POLICY as a test sets it, restored when the test ends.
class IcePolicy {
 public:
  explicit IcePolicy(bool relay_only) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (relay_only) {
      ::setenv(kName, "relay", 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~IcePolicy() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  IcePolicy(const IcePolicy&) = delete;
  IcePolicy& operator=(const IcePolicy&) = delete;

 private:
  static constexpr const char* kName = "ZELK_ICE_POLICY";
  std::optional<std::string> old_;
};

class RelayEndToEnd : public HostedScene {
 protected:
  void SetUp() override {
    HostedScene::SetUp();
    relay_ = test::TurnServer::shared();
    ASSERT_NE(relay_, nullptr) << "the tests' TURN server (coturn) did not start";
  }

  // Where coturn's log stands now: the relay serves the whole test program,
  // and every scene's host has the same ID.
  std::size_t log_mark() const { return relay_->log_text().size(); }
  // The relay's sessions (their numbers) whose lines since `mark` say
  // `what` for a user name of the broker's form for `device_id`.
  std::vector<std::string> relay_sessions(std::size_t mark, const std::string& device_id, std::string_view what) const {
    const std::regex line("session ([0-9]+): realm <[^>]*> user <[0-9]+:" + device_id + ">: " + std::string(what));
    const std::string log = log_since(mark);
    std::vector<std::string> sessions;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      sessions.push_back((*it)[1]);
    return sessions;
  }
  std::string log_since(std::size_t mark) const { return relay_->log_text().substr(mark); }

  // Whether coturn's log since `mark` says how it answered a request of a
  // user name of the broker's form for `device_id` ("<expiry>:<device id>").
  bool relay_answered(std::size_t mark, const std::string& device_id, std::string_view answer) const {
    const std::regex line("user <[0-9]+:" + device_id + ">: incoming packet " + std::string(answer));
    const std::string log = log_since(mark);
    return std::regex_search(log, line);
  }

  // Runs a session through the viewer's road to its end and checks where it
  // went: through the relay (an allocation for the host's short-lived user
  // name, the broker told relayed) or not.
  void session_to_its_end(bool through_relay) {
    const std::size_t mark = log_mark();
    test::WebrtcViewer viewer(attested_viewer_options());
    const std::string id = start_through_road(viewer);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(next_event<Event::Hosting>());
    ASSERT_TRUE(viewer.wait_connected());
    EXPECT_TRUE(screen_arrives(viewer, 3)) << test::describe(viewer.seen());
    // The host gathers a relay candidate with its short-lived credentials either way.
    EXPECT_TRUE(relay_answered(mark, id, "ALLOCATE processed, success")) << log_since(mark);

    h.command(command::End{});
    ASSERT_TRUE(next_event<Event::Ended>());
    // The broker hears of the end on its own path, not before the event.
    std::optional<bool> relayed;
    h.broker().wait_until([&](const test::BrokerRecords& records) {
      for (const auto& r : records.received)
        if (auto* over = std::get_if<signal::to_broker::SessionEnded>(&r.message)) relayed = over->relayed;
      return relayed.has_value();
    });
    ASSERT_TRUE(relayed) << "no session_ended reached the broker";
    EXPECT_EQ(*relayed, through_relay);
  }

  const test::TurnServer* relay_ = nullptr;
};

TEST_F(RelayEndToEnd, ARelayOnlySessionRunsThroughTheRelayAndIsBookedAsRelayed) {
  const IcePolicy policy(true);
  session_to_its_end(true);
}

TEST_F(RelayEndToEnd, ASessionFreeToChooseTakesTheDirectPathOnLoopback) {
  const IcePolicy policy(false);
  session_to_its_end(false);
}

// Credentials the relay refuses leave a relay-only host no way to the viewer:
// the start ends with the product's text, not a hang.
TEST_F(RelayEndToEnd, RefusedCredentialsEndARelayOnlyStartWithItsText) {
  const IcePolicy policy(true);
  using Credentials = signal::from_broker::TurnCredentials;
  struct Case {
    std::string_view name;
    std::function<Credentials(const std::string& id)> credentials;
  };
  const auto now = std::chrono::system_clock::now();
  const std::vector<Case> cases = {
      {"expired an hour ago",
       [&](const std::string& id) { return test::turn_rest_credentials(relay_->relay(), id, 600, now - 1h - 600s); }},
      {"signed with another secret",
       [&](const std::string& id) {
         return test::turn_rest_credentials({relay_->url(), "another secret"}, id, 600, now);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = log_mark();
    Harness hh;
    hh.local_address = loopback;
    hh.run([&](Engine& e) { e.state = accepted_state(hh.clock().now_mono(), fingerprint_); });
    auto online = hh.next_of<Presence>();
    ASSERT_TRUE(online && online->id);
    const std::string id = *online->id;
    const auto reason = failed_start_reason(hh, id, c.credentials(id));
    // The offer holds no candidate, so the connect step runs out on the
    // engine's clock.
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "handshake failed: the peer disconnected while connecting");
    EXPECT_TRUE(relay_answered(mark, id, "message processed, error 401: Unauthorized")) << log_since(mark);
    EXPECT_FALSE(relay_answered(mark, id, "ALLOCATE processed, success")) << log_since(mark);
  }
}

// Each allocation the host's connections took on the relay is deleted as
// its connection closes: a request withdrawn once the offer went out, and a
// whole session the host's user ends. Left alone, an allocation would stay
// until its lifetime ran out, minutes later.
TEST_F(RelayEndToEnd, EachAllocationIsDeletedOnTheRelayWhenItsConnectionCloses) {
  const IcePolicy policy(false);
  const std::string host = run_online();
  ASSERT_FALSE(host.empty());
  BrokerPeer viewer(h.broker(), std::string(kViewerId));
  struct Case {
    std::string_view name;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"a withdrawn request",
       [&] {
         ASSERT_TRUE(accepted_offer(viewer, host));
         viewer.send(signal::to_broker::Cancel{host});
         ASSERT_TRUE(host_event<Event::Ended>());
       }},
      {"a session that ends",
       [&] {
         test::WebrtcViewer screen;
         start_session(viewer, host, screen);
         if (::testing::Test::HasFatalFailure()) return;
         h.command(command::End{});
         ASSERT_TRUE(next_event<Event::Ended>());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = log_mark();
    c.close();
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::string> allocations = relay_sessions(mark, host, "incoming packet ALLOCATE processed, success");
    ASSERT_FALSE(allocations.empty()) << log_since(mark);
    // The relay hears of the deletion within a round trip of the close; this
    // bound holds on a slow machine and stays far below the lifetime.
    EXPECT_TRUE(test::eventually(
        [&] {
          const std::string log = log_since(mark);
          return std::all_of(allocations.begin(), allocations.end(), [&](const std::string& session) {
            return std::regex_search(log, std::regex("session " + session + ": closed \\(2nd stage\\)"));
          });
        },
        10s))
        << log_since(mark);
  }
}

}  // namespace
}  // namespace zelk::session
