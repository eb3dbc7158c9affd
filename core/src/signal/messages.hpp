// The messages on the broker connection: `ToBroker` (what a device sends),
// `FromBroker` (what a device accepts) and the records they share
// (`Attestation`, `Decision`, `AuthStage`), with their exact JSON forms.
//
// One message is one JSON object tagged by "type". Writers are compact, put
// "type" first and the members in declaration order, byte strings as
// lowercase hex. Readers are strict: the tag may stand anywhere but must be a
// known kind (case-sensitive) and occur once; every listed member is required
// exactly once (null is never a value); unknown members are ignored; hex is
// accepted in either case.
//
// The device itself only writes `ToBroker` and reads `FromBroker`; the other
// direction is here too so that a broker written for tests shares the one
// definition of every form.
//
// Plain functions without state, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "identity/key.hpp"
#include "json/errors.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace zelk::signal {

inline constexpr std::size_t kNonceBytes = 32;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// The only protocol version, sent in register.
inline constexpr std::uint16_t kProtocolVersion = 1;

// What the device signs to register: this label directly followed by the
// challenge's nonce.
inline constexpr std::string_view kRegisterLabel = "zelk-remote signal register v1";
inline constexpr std::size_t kRegisterProofBytes = kRegisterLabel.size() + kNonceBytes;  // 62

// The bytes signed with the device key to answer a challenge.
std::array<std::uint8_t, kRegisterProofBytes> registration_proof(const Nonce& nonce);

// A device's signature over its own DTLS certificate fingerprint.
struct Attestation {
  std::string fingerprint;  // exactly as signed, not normalised
  identity::Signature signature{};

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

// The host's answer to a session request; "kind" is the tag.
namespace decision {
struct Accept {
  Attestation attestation;  // the host's own, for this session's certificate
  friend bool operator==(const Accept&, const Accept&) = default;
};
struct Decline {
  friend bool operator==(const Decline&, const Decline&) = default;
};
struct NeedPassword {
  friend bool operator==(const NeedPassword&, const NeedPassword&) = default;
};
struct Locked {
  std::uint64_t seconds = 0;  // how much longer the viewer's ID stays locked out
  friend bool operator==(const Locked&, const Locked&) = default;
};
struct Unreachable {
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
struct Busy {
  friend bool operator==(const Busy&, const Busy&) = default;
};
struct Unanswered {
  friend bool operator==(const Unanswered&, const Unanswered&) = default;
};
}  // namespace decision

using Decision = std::variant<decision::Accept, decision::Decline, decision::NeedPassword,
                              decision::Locked, decision::Unreachable, decision::Busy,
                              decision::Unanswered>;

// The "kind" values of `Decision`, in index order.
inline constexpr std::array<std::string_view, 7> kDecisionKinds = {
    "accept", "decline", "need_password", "locked", "unreachable", "busy", "unanswered"};

// The step of an unattended login relayed through the broker.
enum class AuthStage : std::uint8_t {
  Request,   // viewer to host: the credential request
  Response,  // host to viewer: the credential response
  Finish,    // viewer to host: the credential finalisation
};

inline constexpr std::array<std::string_view, 3> kAuthStageNames = {"request", "response", "finish"};

// "request", "response" or "finish".
std::string_view auth_stage_name(AuthStage stage);

// What a device sends, in declaration order (the index of each in `ToBroker`).
namespace to_broker {
struct Register {
  identity::PublicKey public_key{};
  identity::Signature signature{};  // over `registration_proof` of the challenge
  std::uint16_t version = kProtocolVersion;
  std::string app_version;
  friend bool operator==(const Register&, const Register&) = default;
};
struct SessionRequest {
  std::string to;  // the ID of the PC to reach
  Attestation attestation;
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};
struct SessionSeen {
  std::string to;  // the viewer's ID
  Attestation attestation;
  friend bool operator==(const SessionSeen&, const SessionSeen&) = default;
};
struct SessionAnswer {
  std::string to;
  signal::Decision decision;
  friend bool operator==(const SessionAnswer&, const SessionAnswer&) = default;
};
struct Auth {
  std::string to;
  AuthStage stage = AuthStage::Request;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Auth&, const Auth&) = default;
};
struct Cancel {
  std::string to;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Offer {
  std::string to;
  std::string sdp;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
  std::string to;
  std::string sdp;
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Ice {
  std::string to;
  std::string candidate;
  friend bool operator==(const Ice&, const Ice&) = default;
};
struct TurnRequest {
  std::string peer;  // the ID of the peer the relay is wanted for
  friend bool operator==(const TurnRequest&, const TurnRequest&) = default;
};
struct Report {
  std::string id;  // the reported ID
  std::string reason;
  friend bool operator==(const Report&, const Report&) = default;
};
struct SessionEnded {
  std::string peer;
  std::uint32_t seconds = 0;  // the session's length
  bool relayed = false;       // whether the media went through a TURN relay
  std::uint64_t bytes = 0;    // bytes carried
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
}  // namespace to_broker

using ToBroker =
    std::variant<to_broker::Register, to_broker::SessionRequest, to_broker::SessionSeen,
                 to_broker::SessionAnswer, to_broker::Auth, to_broker::Cancel, to_broker::Offer,
                 to_broker::Answer, to_broker::Ice, to_broker::TurnRequest, to_broker::Report,
                 to_broker::SessionEnded>;

// The "type" values of `ToBroker`, in index order.
inline constexpr std::array<std::string_view, 12> kToBrokerTypes = {
    "register", "session_request", "session_seen", "session_answer", "auth",   "cancel",
    "offer",    "answer",          "ice",          "turn_request",   "report", "session_ended"};

// What a device accepts, in declaration order (the index of each in `FromBroker`).
namespace from_broker {
struct Challenge {
  Nonce nonce{};
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Registered {
  std::string id;  // the ID the broker now knows this device by
  friend bool operator==(const Registered&, const Registered&) = default;
};
struct Rejected {
  std::string reason;  // the broker's own text
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct SessionRequest {
  std::string from;
  identity::PublicKey public_key{};  // the sender's registered key
  Attestation attestation;
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};
struct SessionSeen {
  std::string from;
  identity::PublicKey public_key{};
  Attestation attestation;
  friend bool operator==(const SessionSeen&, const SessionSeen&) = default;
};
struct SessionAnswer {
  std::string from;
  identity::PublicKey public_key{};
  signal::Decision decision;
  friend bool operator==(const SessionAnswer&, const SessionAnswer&) = default;
};
struct Auth {
  std::string from;
  AuthStage stage = AuthStage::Request;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Auth&, const Auth&) = default;
};
struct Cancel {
  std::string from;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Offer {
  std::string from;
  std::string sdp;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
  std::string from;
  std::string sdp;
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Ice {
  std::string from;
  std::string candidate;
  friend bool operator==(const Ice&, const Ice&) = default;
};
struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
  std::uint32_t ttl_seconds = 0;
  friend bool operator==(const TurnCredentials&, const TurnCredentials&) = default;
};
struct Reported {
  friend bool operator==(const Reported&, const Reported&) = default;
};
}  // namespace from_broker

using FromBroker =
    std::variant<from_broker::Challenge, from_broker::Registered, from_broker::Rejected,
                 from_broker::SessionRequest, from_broker::SessionSeen, from_broker::SessionAnswer,
                 from_broker::Auth, from_broker::Cancel, from_broker::Offer, from_broker::Answer,
                 from_broker::Ice, from_broker::TurnCredentials, from_broker::Reported>;

// The "type" values of `FromBroker`, in index order.
inline constexpr std::array<std::string_view, 13> kFromBrokerTypes = {
    "challenge", "registered", "rejected", "session_request", "session_seen",
    "session_answer", "auth",  "cancel",   "offer",           "answer",
    "ice",       "turn_credentials", "reported"};

// --- Writing ---
//
// Writing fails, through the writer, only on a text that is not valid UTF-8.

// Lowercase hex, two digits a byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The member "attestation" with its object (fingerprint, then signature as
// hex), into the object being written.
void encode_attestation(json::Writer& out, const Attestation& attestation);
// The decision object: "kind" first, then attestation or seconds.
void encode_decision(json::Writer& out, const Decision& decision);

void write_to_broker(const ToBroker& message, json::Writer& out);
void write_from_broker(const FromBroker& message, json::Writer& out);

// One message's whole text, as sent in one text frame.
Result<std::string, json::Error> to_broker_text(const ToBroker& message);
Result<std::string, json::Error> from_broker_text(const FromBroker& message);

// --- Reading ---
//
// Errors carry serde-style wording for diagnosis only.

// One frame's text: exactly one JSON value with only white space around it,
// at most 127 levels deep, the message object counted.
Result<FromBroker, json::Error> parse_from_broker(std::string_view text);

// The longest device ID the client takes from the broker or the user: far
// beyond any the broker assigns, short enough that logs, the pin store and
// the journal stay small.
inline constexpr std::size_t kMaxDeviceIdBytes = 256;

// The device ID a broker message names (its sender, or the ID the broker
// registered this device under); empty for messages that name none.
std::string_view named_device_id(const FromBroker& message);
// The tagged object behind `parse_from_broker`.
Result<FromBroker, json::Error> decode_from_broker(const json::Value& value);

// The same rules for the other direction (the broker's side).
Result<ToBroker, json::Error> parse_to_broker(std::string_view text);
Result<ToBroker, json::Error> decode_to_broker(const json::Value& value);

// Member readers.
// Exactly 64 hex digits, either case (a nonce or a public key).
Result<std::array<std::uint8_t, 32>, json::Error> decode_hex32(const json::Value& value);
// Exactly 128 hex digits, either case (a signature).
Result<std::array<std::uint8_t, 64>, json::Error> decode_hex64(const json::Value& value);
// Any even number of hex digits, either case, the empty string included.
Result<std::vector<std::uint8_t>, json::Error> decode_hex_bytes(const json::Value& value);
Result<Attestation, json::Error> decode_attestation(const json::Value& value);
Result<Decision, json::Error> decode_decision(const json::Value& value);
// "request", "response" or "finish", exactly.
Result<AuthStage, json::Error> decode_auth_stage(const json::Value& value);

}  // namespace zelk::signal
