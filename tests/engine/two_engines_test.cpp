// Two engines, each with its own data folder, through one test broker: one
// asks, the other hosts. The words match on both sides, pins are written on
// both, trust is shown as it stands, and the host's password set with
// SetUnattended is the one the viewer's road proves.
#include <gtest/gtest.h>

#include "engine/scene.hpp"
#include "transport/certificate.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::event_text;

// One engine of the pair, with the ID the broker gave it.
struct Side {
  Side(test::TestBroker& broker, bool hosts, std::optional<std::string> id = std::nullopt) : h(broker) {
    if (id) broker.assign_next_id(*id);
    h.run();
    auto presence = h.next_of<Presence>();
    if (presence && presence->id) this->id = *presence->id;
    // The words, pins and trust are the subject: a host starts no session
    // after them (a viewer gets its relay servers for the offer).
    if (hosts) broker.hold_turn_requests(this->id);
  }
  ~Side() { h.close_requests(); }

  Event event_of(std::string_view tag) {
    while (auto event = h.next_of<Event>()) {
      if (event->tag() == tag) return std::move(*event);
    }
    ADD_FAILURE() << "no " << tag << " event";
    return Event{Event::Link{}};
  }
  Event stage(std::string_view label) {
    for (;;) {
      auto event = event_of("stage");
      if (std::get_if<Event::Stage>(&event.kind) == nullptr || std::get<Event::Stage>(event.kind).label == label) {
        return event;
      }
    }
  }
  bool pinned(const std::string& peer) {
    const auto pins = pins::load_pins(h.data_dir() / "pins.json");
    return pins && pins->pins.contains(peer);
  }

  Harness h;
  std::string id;
};

std::string own_fingerprint() {
  auto certificate = transport::webrtc::generate_certificate();
  if (!certificate) return {};
  return transport::webrtc::pem_certificate_fingerprint(certificate->certificate_pem).value_or("");
}

// The viewer asks; both sides show their words. Returns the host's trust
// and the viewer's.
std::pair<std::string, std::string> ask(Side& viewer, Side& host, const std::string& fingerprint) {
  viewer.h.command(command::Connect{host.id, fingerprint});
  const auto incoming = std::get<Event::Incoming>(host.event_of("incoming").kind);
  const auto words = std::get<Event::Words>(viewer.event_of("words").kind);
  EXPECT_EQ(incoming.peer, viewer.id);
  EXPECT_EQ(words.peer, host.id);
  EXPECT_EQ(incoming.words, words.words);
  return {incoming.trust, words.trust};
}

std::string verified_detail(Side& viewer) {
  return std::get<Event::Stage>(viewer.stage("Verifying identity").kind).detail;
}

// Ends both sides' steps so that the next round starts from Idle.
void end_both(Side& viewer, Side& host) {
  viewer.h.command(command::End{});
  (void)viewer.event_of("ended");
  host.h.command(command::End{});
  (void)host.event_of("ended");
}

TEST(TwoEngines, WordsPinsAndTrustAcrossConnections) {
  test::TestBroker broker;
  Side host(broker, true);
  Side viewer(broker, false);
  const std::string fingerprint = own_fingerprint();
  ASSERT_FALSE(fingerprint.empty());

  // First contact.
  EXPECT_EQ(ask(viewer, host, fingerprint), std::make_pair(std::string("first"), std::string("first")));
  host.h.command(command::Decide{true, Grants{true, true, false, false}});
  EXPECT_EQ(verified_detail(viewer), "first contact · key pinned now");
  EXPECT_TRUE(viewer.pinned(host.id));
  EXPECT_TRUE(host.pinned(viewer.id));
  // The host's offer would come with its session start; one carrying the
  // certificate it attested stands in for it here.
  std::string host_fingerprint;
  for (const auto& r : broker.records().received) {
    if (const auto* answer = std::get_if<signal::to_broker::SessionAnswer>(&r.message); answer && r.from == host.id) {
      host_fingerprint = std::get<signal::decision::Accept>(answer->decision).attestation.fingerprint;
    }
  }
  ASSERT_FALSE(host_fingerprint.empty());
  ASSERT_TRUE(broker.send(viewer.id, signal::from_broker::Offer{
                                         host.id, "v=0\r\na=fingerprint:sha-256 " + host_fingerprint + "\r\n"}));
  const auto offer = std::get<Event::Offer>(viewer.event_of("offer").kind);
  EXPECT_EQ(offer.trust, "first");
  EXPECT_EQ(offer.words, words_for(fingerprint, host_fingerprint));
  // A viewing client ends its own session without an event.
  viewer.h.command(command::End{});
  (void)viewer.h.until_marker();
  host.h.command(command::End{});
  (void)host.event_of("ended");

  // Known to each other now.
  EXPECT_EQ(ask(viewer, host, fingerprint), std::make_pair(std::string("pinned"), std::string("pinned")));
  host.h.command(command::Decide{true, {}});
  EXPECT_EQ(verified_detail(viewer), "key pinned earlier · match");
  end_both(viewer, host);

  // The viewer's ID comes back with another key.
  {
    Side changed_viewer(broker, false, viewer.id);
    EXPECT_EQ(ask(changed_viewer, host, fingerprint).first, "changed");
    host.h.command(command::Decide{true, {}});
    (void)changed_viewer.stage("Verifying identity");
    const auto journal = testing::journal_kinds(host.h);
    EXPECT_EQ(journal.back(), "key_changed");
    end_both(changed_viewer, host);

    // And the host's: the viewer that knew it stops at its introduction.
    Side changed_host(broker, true, host.id);
    changed_viewer.h.command(command::Connect{changed_host.id, fingerprint});
    EXPECT_EQ(event_text(changed_viewer.event_of("ended")), "ended:the host's key changed since you last connected");
    EXPECT_EQ(testing::journal_kinds(changed_viewer.h).back(), "key_changed");
    for (Side* side : {&host, &viewer, &changed_viewer, &changed_host}) side->h.close_requests();
  }
}

TEST(TwoEngines, ThePasswordSetOnTheHostIsTheOneTheViewerProves) {
  test::TestBroker broker;
  Side host(broker, true);
  Side viewer(broker, false);
  host.h.command(command::SetUnattended{SecretBuffer(testing::kPassword), false});
  const auto status = host.h.next_of<UnattendedStatus>();
  ASSERT_TRUE(status && status->enabled) << (status && status->error ? *status->error : "");

  const std::string fingerprint = own_fingerprint();
  (void)ask(viewer, host, fingerprint);
  EXPECT_EQ(event_text(viewer.event_of("password")), "password:");
  viewer.h.command(command::Unlock{SecretBuffer(std::string_view("not the password"))});
  EXPECT_EQ(event_text(viewer.event_of("password")), "password:wrong password");
  viewer.h.command(command::Unlock{SecretBuffer(testing::kPassword)});
  (void)viewer.stage("Password accepted");
  EXPECT_EQ(verified_detail(viewer), "first contact · key pinned now");
  // Let in without the local user, with every grant: Accepted on the host.
  const auto journal = testing::journal_kinds(host.h);
  EXPECT_EQ(journal, (std::vector<std::string>{"unattended_changed", "login_failed", "pinned"}));
  host.h.command(command::End{});
  EXPECT_EQ(event_text(host.event_of("ended")), "ended:");
  host.h.close_requests();
  viewer.h.close_requests();
}

}  // namespace
}  // namespace zelk::session
