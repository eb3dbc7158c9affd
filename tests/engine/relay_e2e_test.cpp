// Hosted sessions through the test broker's TURN relay (coturn on 127.0.0.1):
// relay-only sessions run through it with the short-lived credentials the
// broker hands out and are booked as relayed, sessions free to pick a path
// take the direct one on loopback, and credentials the relay refuses end a
// relay-only start with its text instead of holding it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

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
    hh.broker().send(id, c.credentials(id));
    std::optional<std::string> offer;
    std::optional<std::string> reason;
    const auto take_reason = [&] {
      while (auto m = hh.next(10ms))
        if (auto r = ended_reason(*m)) reason = r;
    };
    test::eventually(
        [&] {
          for (auto& m : hh.broker_received())
            if (auto* o = std::get_if<signal::to_broker::Offer>(&m)) offer = o->sdp;
          take_reason();
          return offer.has_value() || reason.has_value();
        },
        60s);
    std::optional<test::WebrtcViewer> viewer;
    if (offer && !reason) {
      viewer.emplace();
      auto sdp = viewer->answer(*offer);
      ASSERT_TRUE(sdp) << sdp.error().text();
      hh.broker().send(id, signal::from_broker::Answer{std::string(kViewerId), std::move(*sdp)});
      test::eventually(
          [&] {
            hh.clock().advance(1s);
            take_reason();
            return reason.has_value();
          },
          60s);
    }
    // The offer holds no candidate, so the connect step runs out on the
    // engine's clock.
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "handshake failed: the peer disconnected while connecting");
    EXPECT_TRUE(relay_answered(mark, id, "message processed, error 401: Unauthorized")) << log_since(mark);
    EXPECT_FALSE(relay_answered(mark, id, "ALLOCATE processed, success")) << log_since(mark);
  }
}

}  // namespace
}  // namespace zelk::session
