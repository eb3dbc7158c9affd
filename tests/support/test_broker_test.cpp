// The test broker against a bare WebSocket client: what later tests rely on.
#include "support/test_broker.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "identity/key.hpp"
#include "signal/messages.hpp"

namespace zelk::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using signal::FromBroker;
using signal::ToBroker;
namespace in = signal::from_broker;
namespace out = signal::to_broker;

// The longest any one client step may take; `run` gives each asynchronous step this budget and
// reports `timed_out` past it.
constexpr auto kLimit = test::allowing(test::kHandOff);

// A bare client: every step runs the client's own context until it is done,
// at most kLimit. Owned by one test.
template <class Next>
class Client {
 public:
  // Connects and upgrades; `handshake` holds the error of the first step that failed.
  template <class... Args>
  Client(const TestBroker& broker, std::string host, Args&... args) : ws_(io_, args...) {
    tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve("127.0.0.1", std::to_string(broker.port()));
    // Each later step runs only while `handshake` is still clear, so it ends up holding the first
    // failure (connect, TLS or upgrade), or nothing.
    handshake = run([&](auto done) { beast::get_lowest_layer(ws_).async_connect(*endpoints.begin(), done); });
    // The TLS steps are compiled only for the ssl stream; `PlainClient` goes straight from connect
    // to upgrade.
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      if (!handshake) {
        // SNI goes out before the handshake. The verify callback rejects a certificate that names
        // no match for `host`, which is why "other.example" fails while "localhost" passes.
        SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
        handshake = run([&](auto done) { ws_.next_layer().async_handshake(ssl::stream_base::client, done); });
      }
    }
    // The upgrade asks for path /v1/ws. A broker scripted with `refuse_upgrade` answers 403, which
    // Beast reports as `upgrade_declined`.
    if (!handshake) handshake = run([&](auto done) { ws_.async_handshake(host, "/v1/ws", done); });
  }

  // The next text frame, or the error that ended the wait.
  std::variant<std::string, error_code> read_text() {
    // Loops past non-text frames, so a binary frame pushed by `send_binary` is read and dropped. A
    // close frame ends the wait with `websocket::error::closed`, a cut connection with some other
    // error.
    for (;;) {
      // A fresh buffer on each pass keeps the bytes of a skipped binary frame out of the returned
      // text.
      beast::flat_buffer buffer;
      const error_code ec = run([&](auto done) { ws_.async_read(buffer, done); });
      if (ec) return ec;
      if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
  }

  // On a missing or unparsable frame this marks the test failed but still returns a placeholder
  // `Reported`, so the caller goes on.
  FromBroker read() {
    auto text = read_text();
    if (auto* ec = std::get_if<error_code>(&text)) {
      ADD_FAILURE() << "no frame: " << ec->message();
      return in::Reported{};
    }
    auto message = signal::parse_from_broker(std::get<std::string>(text));
    if (!message) {
      ADD_FAILURE() << "unreadable frame: " << std::get<std::string>(text);
      return in::Reported{};
    }
    return *message;
  }

  // `ASSERT_TRUE` only leaves this void function; on a serialising failure the test continues with
  // nothing written.
  void write(const ToBroker& message) {
    auto text = signal::to_broker_text(message);
    ASSERT_TRUE(text);
    ws_.text(true);
    EXPECT_FALSE(run([&](auto done) { ws_.async_write(asio::buffer(*text), done); }));
  }

  // Answers the challenge with `key`; the ID the broker gave, or nothing.
  std::optional<std::string> register_with(const identity::DeviceKey& key) {
    // `std::get` throws if the first frame is not a challenge, which fails the test. The proof is
    // signed over that challenge's nonce, with protocol version 1 and app version "0.2.10", which
    // later show up in the records.
    const auto challenge = std::get<in::Challenge>(read());
    write(out::Register{key.public_key(), key.sign(signal::registration_proof(challenge.nonce)), 1, "0.2.10"});
    const FromBroker answer = read();
    // Only `Registered` yields an ID; `Rejected`, the read placeholder or any other answer give
    // nothing.
    if (const auto* registered = std::get_if<in::Registered>(&answer)) return registered->id;
    return std::nullopt;
  }

  // A default `error_code` is false, so tests check success with `ASSERT_FALSE(handshake)`.
  error_code handshake;

 private:
  // `restart` is needed because `run_for` leaves the context stopped once its work runs out;
  // without it the next step would never run.
  template <class Start>
  error_code run(Start start) {
    std::optional<error_code> result;
    io_.restart();
    // The handler ignores any extra arguments (such as a byte count), so one runner serves
    // connect, both handshakes, read and write.
    start([&](error_code ec, auto&&...) { result = ec; });
    io_.run_for(kLimit);
    // On timeout the socket is closed to abort the pending operation, then the context runs until
    // that handler finishes. The handler writes to the local `result` by reference, so it must be
    // done before this frame returns.
    if (!result) {
      beast::get_lowest_layer(ws_).socket().close();
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  // `io_` is declared before `ws_` so it exists when `ws_` is built from it; the TLS client also
  // passes its ssl context through `args`.
  asio::io_context io_;
  websocket::stream<Next> ws_;
};

using PlainClient = Client<beast::tcp_stream>;
using TlsClient = Client<ssl::stream<beast::tcp_stream>>;

// Builds an attestation told apart only by its fingerprint, with a constant filler signature. The
// broker relays it unchanged, so tests compare it by equality.
signal::Attestation attestation(const char* fingerprint) {
  signal::Attestation a;
  a.fingerprint = fingerprint;
  a.signature.fill(0x5a);
  return a;
}

// The relay adds `from` to every message. Only session_request, session_seen and session_answer
// also carry the sender's public key; auth, offer, answer, ice and cancel do not.
TEST(TestBroker, RegistersTwoDevicesAndRelaysBetweenThemWithTheSendersKey) {
  TestBroker broker;
  const auto viewer_key = identity::DeviceKey::generate();
  const auto host_key = identity::DeviceKey::generate();
  PlainClient viewer(broker, "127.0.0.1");
  PlainClient host(broker, "127.0.0.1");
  ASSERT_FALSE(viewer.handshake);
  ASSERT_FALSE(host.handshake);
  const auto viewer_id = viewer.register_with(viewer_key);
  const auto host_id = host.register_with(host_key);
  ASSERT_TRUE(viewer_id && host_id);
  EXPECT_NE(*viewer_id, *host_id);

  viewer.write(out::SessionRequest{*host_id, attestation("AA")});
  EXPECT_EQ(host.read(), FromBroker(in::SessionRequest{*viewer_id, viewer_key.public_key(), attestation("AA")}));
  host.write(out::SessionSeen{*viewer_id, attestation("BB")});
  EXPECT_EQ(viewer.read(), FromBroker(in::SessionSeen{*host_id, host_key.public_key(), attestation("BB")}));
  host.write(out::SessionAnswer{*viewer_id, signal::decision::Accept{attestation("BB")}});
  EXPECT_EQ(viewer.read(),
            FromBroker(in::SessionAnswer{*host_id, host_key.public_key(), signal::decision::Accept{attestation("BB")}}));
  viewer.write(out::Auth{*host_id, signal::AuthStage::Request, {1, 2}});
  EXPECT_EQ(host.read(), FromBroker(in::Auth{*viewer_id, signal::AuthStage::Request, {1, 2}}));
  host.write(out::Offer{*viewer_id, "v=0"});
  EXPECT_EQ(viewer.read(), FromBroker(in::Offer{*host_id, "v=0"}));
  viewer.write(out::Answer{*host_id, "v=1"});
  EXPECT_EQ(host.read(), FromBroker(in::Answer{*viewer_id, "v=1"}));
  viewer.write(out::Ice{*host_id, "c"});
  EXPECT_EQ(host.read(), FromBroker(in::Ice{*viewer_id, "c"}));
  viewer.write(out::Cancel{*host_id});
  EXPECT_EQ(host.read(), FromBroker(in::Cancel{*viewer_id}));

  // Eight messages went to the broker, so indices 0 to 7 hold them. The wait covers recording that
  // may lag behind the relay.
  ASSERT_TRUE(broker.wait_received(8));
  const auto records = broker.records();
  // The viewer registered first because `register_with` blocks until answered, so it is
  // registration 0.
  ASSERT_EQ(records.registrations.size(), 2u);
  EXPECT_EQ(records.registrations[0].public_key, viewer_key.public_key());
  EXPECT_EQ(records.registrations[0].app_version, "0.2.10");
  EXPECT_EQ(records.received[0].from, *viewer_id);
  EXPECT_EQ(records.received[0].message, ToBroker(out::SessionRequest{*host_id, attestation("AA")}));
  EXPECT_EQ(records.received[7].message, ToBroker(out::Cancel{*host_id}));
}

TEST(TestBroker, AnswersTurnRequestsReportsAndUnknownTargetsAndRecordsSessionEnds) {
  TestBroker broker;
  // Credentials set here replace fresh relay ones for every turn_request that follows.
  const in::TurnCredentials credentials{{"turn:127.0.0.1:1"}, "u", "p", 30};
  broker.set_turn_credentials(credentials);
  PlainClient client(broker, "127.0.0.1");
  ASSERT_TRUE(client.register_with(identity::DeviceKey::generate()));

  client.write(out::TurnRequest{"42"});
  EXPECT_EQ(client.read(), FromBroker(credentials));
  client.write(out::Report{"42", "spam"});
  EXPECT_EQ(client.read(), FromBroker(in::Reported{}));
  // No device holds "999", so the broker itself answers with Unreachable and an empty public key.
  client.write(out::SessionRequest{"999", attestation("AA")});
  EXPECT_EQ(client.read(), FromBroker(in::SessionAnswer{"999", {}, signal::decision::Unreachable{}}));
  // session_ended gets no answer, so the test waits on the records instead. It is the fourth
  // message received, after turn_request, report and session_request.
  client.write(out::SessionEnded{"42", 61, true, 1000});
  ASSERT_TRUE(broker.wait_received(4));
  EXPECT_EQ(broker.records().received[3].message, ToBroker(out::SessionEnded{"42", 61, true, 1000}));
}

#ifndef _WIN32
// Without set credentials every device gets its own short-lived ones for the relay.
TEST(TestBroker, AnswersTurnRequestsWithShortLivedCredentialsOfItsRelay) {
  const TurnRelay relay{"turn:127.0.0.1:20000?transport=udp", "north"};
  TestBroker broker({.turn_relay = relay});
  PlainClient client(broker, "127.0.0.1");
  const auto registered = client.register_with(identity::DeviceKey::generate());
  ASSERT_TRUE(registered);
  const std::string id = *registered;

  // `before` is taken before the request, so the expiry in the username (the part before ':') is
  // at least before + ttl. Example: before 1000 s and ttl 600 s allow an expiry from 1600 to 1605.
  const auto before = std::chrono::system_clock::now();
  client.write(out::TurnRequest{"42"});
  const FromBroker answer = client.read();
  const auto* credentials = std::get_if<in::TurnCredentials>(&answer);
  ASSERT_NE(credentials, nullptr);
  const auto expiry = std::stoll(credentials->username.substr(0, credentials->username.find(':')));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(expiry, now + credentials->ttl_seconds);
  EXPECT_LE(expiry, now + credentials->ttl_seconds + 5);
  // Rebuilding the credentials at expiry − ttl must reproduce them exactly. The `:id` suffix shows
  // they are made for this device.
  const auto expected = turn_rest_credentials(relay, id, credentials->ttl_seconds,
                                              std::chrono::system_clock::time_point(std::chrono::seconds(
                                                  expiry - credentials->ttl_seconds)));
  EXPECT_EQ(*credentials, expected);
  EXPECT_TRUE(credentials->username.ends_with(":" + id)) << credentials->username;
}
#endif

// The first client leaves scope before `again` registers the same key, so the assigned "555"
// sticks to the key across connections. A new key then gets a number of the broker's own rather
// than 555.
TEST(TestBroker, KeepsOneIdPerKeyAndTakesAnAssignedOne) {
  TestBroker broker;
  const auto key = identity::DeviceKey::generate();
  broker.assign_next_id("555");
  std::optional<std::string> first;
  {
    PlainClient client(broker, "127.0.0.1");
    first = client.register_with(key);
  }
  PlainClient again(broker, "127.0.0.1");
  EXPECT_EQ(first, "555");
  EXPECT_EQ(again.register_with(key), "555");
  PlainClient other(broker, "127.0.0.1");
  EXPECT_EQ(other.register_with(identity::DeviceKey::generate()), "100000001");
}

TEST(TestBroker, RefusesASignatureThatDoesNotVerifyThenCloses) {
  TestBroker broker;
  PlainClient client(broker, "127.0.0.1");
  const auto key = identity::DeviceKey::generate();
  (void)client.read();  // the challenge; the signature covers another nonce
  // A default Nonce is not the one challenged, so the signature cannot verify. The broker rejects,
  // closes, and records no registration.
  client.write(out::Register{key.public_key(), key.sign(signal::registration_proof(signal::Nonce{})), 1, "0.2.10"});
  EXPECT_EQ(client.read(), FromBroker(in::Rejected{"the signature does not verify"}));
  auto end = client.read_text();
  ASSERT_TRUE(std::holds_alternative<error_code>(end));
  EXPECT_EQ(std::get<error_code>(end), websocket::error::closed);
  EXPECT_TRUE(broker.records().registrations.empty());
}

// Each script applies only to connections accepted after it is set, so each block sets it before
// connecting. All four upgrade requests are recorded, the refused one too, with header names in
// lower case.
TEST(TestBroker, ScriptedFaults) {
  const auto key = identity::DeviceKey::generate();
  TestBroker broker;
  {
    broker.set_script({.reject_with = "banned"});
    PlainClient client(broker, "127.0.0.1");
    EXPECT_EQ(client.register_with(key), std::nullopt);
    // `std::get<error_code>` throws if a frame arrives instead of the close.
    EXPECT_EQ(std::get<error_code>(client.read_text()), websocket::error::closed) << "reject then close";
  }
  {
    broker.set_script({.opening_text = "{not json"});
    PlainClient client(broker, "127.0.0.1");
    EXPECT_EQ(std::get<std::string>(client.read_text()), "{not json") << "a frame in place of the challenge";
  }
  {
    broker.set_script({.close_after_challenge = true});
    PlainClient client(broker, "127.0.0.1");
    EXPECT_TRUE(std::holds_alternative<in::Challenge>(client.read()));
    EXPECT_EQ(std::get<error_code>(client.read_text()), websocket::error::closed) << "close after challenge";
  }
  {
    broker.set_script({.refuse_upgrade = true});
    PlainClient client(broker, "127.0.0.1");
    EXPECT_EQ(client.handshake, websocket::error::upgrade_declined);
  }
  const auto upgrades = broker.records().upgrades;
  ASSERT_EQ(upgrades.size(), 4u);
  EXPECT_EQ(upgrades[0].at("upgrade"), "websocket");
  EXPECT_EQ(upgrades[0].at("sec-websocket-version"), "13");
}

// An unknown ID returns false. Queued frames keep their order and the close frame comes after
// them, so the client reads "garbage", then the rejection, then the close.
TEST(TestBroker, PushesFramesClosesAndCutsOnRequest) {
  TestBroker broker;
  PlainClient client(broker, "127.0.0.1");
  const auto id = client.register_with(identity::DeviceKey::generate());
  ASSERT_TRUE(id);
  EXPECT_FALSE(broker.send("no-such-id", in::Reported{}));
  ASSERT_TRUE(broker.send_binary(*id, "\x01\x02"));
  ASSERT_TRUE(broker.send_text(*id, "garbage"));
  ASSERT_TRUE(broker.send(*id, in::Rejected{"later"}));
  ASSERT_TRUE(broker.close(*id));
  EXPECT_EQ(std::get<std::string>(client.read_text()), "garbage");  // the binary frame is skipped
  EXPECT_EQ(client.read(), FromBroker(in::Rejected{"later"}));
  EXPECT_EQ(std::get<error_code>(client.read_text()), websocket::error::closed);

  PlainClient second(broker, "127.0.0.1");
  const auto second_id = second.register_with(identity::DeviceKey::generate());
  ASSERT_TRUE(second_id);
  // A cut sends no close frame, so the read ends with an error other than `closed`.
  ASSERT_TRUE(broker.drop(*second_id));
  auto end = second.read_text();
  ASSERT_TRUE(std::holds_alternative<error_code>(end));
  EXPECT_NE(std::get<error_code>(end), websocket::error::closed) << "no close frame on a cut";
}

TEST(TestBroker, ServesTlsToAClientThatTrustsItsCa) {
  TestBroker broker({.tls = true});
  ASSERT_FALSE(broker.ca_pem().empty());
  EXPECT_EQ(broker.url().rfind("wss://localhost:", 0), 0u);
  {
    ssl::context trusting(ssl::context::tls_client);
    trusting.add_certificate_authority(asio::buffer(broker.ca_pem()));
    trusting.set_verify_mode(ssl::verify_peer);
    TlsClient client(broker, "localhost", trusting);
    ASSERT_FALSE(client.handshake) << client.handshake.message();
    EXPECT_TRUE(client.register_with(identity::DeviceKey::generate()));
  }
  {
    ssl::context trusting(ssl::context::tls_client);
    trusting.add_certificate_authority(asio::buffer(broker.ca_pem()));
    trusting.set_verify_mode(ssl::verify_peer);
    TlsClient client(broker, "other.example", trusting);
    EXPECT_TRUE(client.handshake) << "a name the certificate does not hold";
  }
  {
    ssl::context untrusting(ssl::context::tls_client);
    untrusting.set_verify_mode(ssl::verify_peer);
    TlsClient client(broker, "localhost", untrusting);
    EXPECT_TRUE(client.handshake) << "a CA the client does not know";
  }
}

}  // namespace
}  // namespace zelk::test
