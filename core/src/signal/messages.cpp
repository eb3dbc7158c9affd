/*
 * Converts broker protocol messages in both directions between their variant types and JSON text.
 * Each message is an object whose "type" member names the variant, looked up by variant index in
 * kToBrokerTypes or kFromBrokerTypes, followed by that variant's members. Binary fields travel as
 * lowercase hex. Writing goes through one MemberWriter visitor for both directions. Reading goes
 * through read_tagged, which yields the type's index and the remaining fields, and then a switch
 * whose case numbers must follow the order of those name arrays. Parse functions start from text
 * with a nesting limit; decode functions start from an already parsed value.
 */
#include "signal/messages.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "json/parse.hpp"
#include "json/read.hpp"

namespace zelk::signal {
namespace {

// The nesting limit handed to the parser in both directions; deeper input fails during parsing,
// before any message reader runs.
constexpr std::size_t kMaxDepth = 127;

// The value of one hex digit in either case, or -1 for anything else; for example, 'b' and 'B'
// both give 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hex text, or nothing when a character is not a hex digit
// (the caller has checked that the length is even).
bool decode_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  // Two characters per output byte. Example: "1F" gives hi 1 and lo 15, so the byte 0x1F. The size
  // of out sets how far it reads, so text must hold at least twice that many characters.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Used for a string of the wrong length or with a non-hex character; a value that is not a string
// goes to invalid_type instead.
json::Error bad_hex(const json::Value& v, std::string_view expected) {
  return json::Error::invalid_value(v.unexpected(), expected, v.position());
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>, json::Error> decode_fixed_hex(const json::Value& v,
                                                                  std::string_view expected) {
  const std::string* text = v.as_string();
  if (!text) return fail(json::Error::invalid_type(v, expected));
  std::array<std::uint8_t, N> out{};
  // The length is checked first (for N = 32, exactly 64 characters), so decode_hex_into never
  // reads past the text. A wrong length and a bad digit give the same error.
  if (text->size() != 2 * N || !decode_hex_into(*text, out)) return fail(bad_hex(v, expected));
  return out;
}

void write_hex(json::Writer& out, std::string_view name, std::span<const std::uint8_t> bytes) {
  // hex_lower writes two lowercase digits per byte, which is the form the decode_hex readers
  // accept back.
  out.member(name, hex_lower(bytes));
}

// Writes the members that follow "type" for one message of either direction.
struct MemberWriter {
  json::Writer& out;

  // There is one overload per alternative of ToBroker and of FromBroker. std::visit refuses to
  // compile if a variant gains an alternative with no overload here.
  void operator()(const to_broker::Register& m) const {
    write_hex(out, "public_key", m.public_key);
    write_hex(out, "signature", m.signature);
    out.member("version", m.version).member("app_version", m.app_version);
  }
  void operator()(const to_broker::SessionRequest& m) const {
    out.member("to", m.to);
    encode_attestation(out, m.attestation);
  }
  void operator()(const to_broker::SessionSeen& m) const {
    out.member("to", m.to);
    encode_attestation(out, m.attestation);
  }
  void operator()(const to_broker::SessionAnswer& m) const {
    out.member("to", m.to).key("decision");
    // The decision is a nested object under "decision", and encode_decision opens and closes it
    // itself.
    encode_decision(out, m.decision);
  }
  void operator()(const to_broker::Auth& m) const {
    // The stage is written by name through kAuthStageNames, not as a number.
    out.member("to", m.to).member("stage", auth_stage_name(m.stage));
    write_hex(out, "data", m.data);
  }
  void operator()(const to_broker::Cancel& m) const { out.member("to", m.to); }
  void operator()(const to_broker::Offer& m) const { out.member("to", m.to).member("sdp", m.sdp); }
  void operator()(const to_broker::Answer& m) const { out.member("to", m.to).member("sdp", m.sdp); }
  void operator()(const to_broker::Ice& m) const {
    out.member("to", m.to).member("candidate", m.candidate);
  }
  void operator()(const to_broker::TurnRequest& m) const { out.member("peer", m.peer); }
  void operator()(const to_broker::Report& m) const {
    out.member("id", m.id).member("reason", m.reason);
  }
  void operator()(const to_broker::SessionEnded& m) const {
    out.member("peer", m.peer)
        .member("seconds", m.seconds)
        .member("relayed", m.relayed)
        .member("bytes", m.bytes);
  }

  void operator()(const from_broker::Challenge& m) const { write_hex(out, "nonce", m.nonce); }
  void operator()(const from_broker::Registered& m) const { out.member("id", m.id); }
  void operator()(const from_broker::Rejected& m) const { out.member("reason", m.reason); }
  void operator()(const from_broker::SessionRequest& m) const {
    out.member("from", m.from);
    write_hex(out, "public_key", m.public_key);
    encode_attestation(out, m.attestation);
  }
  void operator()(const from_broker::SessionSeen& m) const {
    out.member("from", m.from);
    write_hex(out, "public_key", m.public_key);
    encode_attestation(out, m.attestation);
  }
  void operator()(const from_broker::SessionAnswer& m) const {
    out.member("from", m.from);
    write_hex(out, "public_key", m.public_key);
    out.key("decision");
    encode_decision(out, m.decision);
  }
  void operator()(const from_broker::Auth& m) const {
    out.member("from", m.from).member("stage", auth_stage_name(m.stage));
    write_hex(out, "data", m.data);
  }
  void operator()(const from_broker::Cancel& m) const { out.member("from", m.from); }
  void operator()(const from_broker::Offer& m) const { out.member("from", m.from).member("sdp", m.sdp); }
  void operator()(const from_broker::Answer& m) const { out.member("from", m.from).member("sdp", m.sdp); }
  void operator()(const from_broker::Ice& m) const {
    out.member("from", m.from).member("candidate", m.candidate);
  }
  void operator()(const from_broker::TurnCredentials& m) const {
    out.member("urls", m.urls)
        .member("username", m.username)
        .member("password", m.password)
        .member("ttl_seconds", m.ttl_seconds);
  }
  // Reported has no members, so only "type" is written.
  void operator()(const from_broker::Reported&) const {}
};

template <class Message, std::size_t N>
void write_message(const Message& message, const std::array<std::string_view, N>& types,
                   json::Writer& out) {
  // Indexing by message.index() means types must list the names in the order of the variant's
  // alternatives; the first alternative takes types[0].
  out.begin_object().member("type", types[message.index()]);
  std::visit(MemberWriter{out}, message);
  out.end_object();
}

template <class Message, std::size_t N>
Result<std::string, json::Error> message_text(const Message& message,
                                              const std::array<std::string_view, N>& types) {
  std::string out;
  // Reserves 128 bytes up front so that short messages need no regrowth.
  out.reserve(128);
  json::Writer w(out);
  write_message(message, types, w);
  // On a writer error, only the error is returned and the partial text is dropped.
  if (auto done = w.finish(); !done) return fail(std::move(done.error()));
  return out;
}

// --- Member readers shared by both directions ---

std::string read_text(json::ObjectReader& r, std::string_view key) {
  // A missing or non-string member is left to the reader; the caller sees the outcome only through
  // r.finish.
  return r.required<std::string>(key);
}

// "to" towards the broker; "from" and the sender's "public_key" back from it.
template <class M>
void read_signed_peer(json::ObjectReader& r, M& m) {
  // Only the from_broker forms carry public_key, so its presence selects the direction: "from" and
  // "public_key" when reading from the broker, "to" otherwise. One template thus serves both
  // readers.
  if constexpr (requires(M& x) { x.public_key; }) {
    m.from = read_text(r, "from");
    m.public_key = r.required("public_key", decode_hex32);
  } else {
    m.to = read_text(r, "to");
  }
}

// session_request and session_seen.
template <class M>
Result<M, json::Error> read_attested(json::ObjectReader r) {
  M m;
  read_signed_peer(r, m);
  // Each read returns a plain value; whether the message is accepted comes from r.finish, which
  // receives the assembled message.
  m.attestation = r.required("attestation", decode_attestation);
  return r.finish(std::move(m));
}

template <class M>
Result<M, json::Error> read_answer(json::ObjectReader r) {
  M m;
  read_signed_peer(r, m);
  m.decision = r.required("decision", decode_decision);
  return r.finish(std::move(m));
}

template <class M, class Peer>
Result<M, json::Error> read_auth(json::ObjectReader r, std::string_view peer_key, Peer M::*peer) {
  M m;
  m.*peer = read_text(r, peer_key);
  m.stage = r.required("stage", decode_auth_stage);
  m.data = r.required("data", decode_hex_bytes);
  return r.finish(std::move(m));
}

// A message of one peer text and one further text (cancel has none).
template <class M>
Result<M, json::Error> read_peer_text(json::ObjectReader r, std::string M::*peer, std::string_view peer_key,
                                      std::string M::*text = nullptr, std::string_view text_key = {}) {
  M m;
  m.*peer = read_text(r, peer_key);
  if (text) m.*text = read_text(r, text_key);
  return r.finish(std::move(m));
}

Result<ToBroker, json::Error> read_to_broker(std::size_t index, json::ObjectReader r) {
  using namespace to_broker;
  // The case numbers are the positions of the names in kToBrokerTypes; the default case reads
  // SessionEnded for every index past 10. A new type therefore needs its own case before the
  // default.
  switch (index) {
    case 0: {
      Register m;
      m.public_key = r.required("public_key", decode_hex32);
      m.signature = r.required("signature", decode_hex64);
      // The version is read as a 16-bit unsigned value; whether a number out of that range is
      // refused is up to the reader.
      m.version = r.required<std::uint16_t>("version");
      m.app_version = read_text(r, "app_version");
      return widen<ToBroker>(r.finish(std::move(m)));
    }
    case 1: return widen<ToBroker>(read_attested<SessionRequest>(std::move(r)));
    case 2: return widen<ToBroker>(read_attested<SessionSeen>(std::move(r)));
    case 3: return widen<ToBroker>(read_answer<SessionAnswer>(std::move(r)));
    case 4: return widen<ToBroker>(read_auth(std::move(r), "to", &Auth::to));
    case 5: return widen<ToBroker>(read_peer_text(std::move(r), &Cancel::to, "to"));
    case 6: return widen<ToBroker>(read_peer_text(std::move(r), &Offer::to, "to", &Offer::sdp, "sdp"));
    case 7: return widen<ToBroker>(read_peer_text(std::move(r), &Answer::to, "to", &Answer::sdp, "sdp"));
    case 8:
      return widen<ToBroker>(
          read_peer_text(std::move(r), &Ice::to, "to", &Ice::candidate, "candidate"));
    case 9: return widen<ToBroker>(read_peer_text(std::move(r), &TurnRequest::peer, "peer"));
    case 10:
      return widen<ToBroker>(read_peer_text(std::move(r), &Report::id, "id", &Report::reason, "reason"));
    default: {
      SessionEnded m;
      m.peer = read_text(r, "peer");
      m.seconds = r.required<std::uint32_t>("seconds");
      // relayed must be a JSON boolean, and bytes an unsigned 64-bit count.
      m.relayed = r.required<bool>("relayed");
      m.bytes = r.required<std::uint64_t>("bytes");
      return widen<ToBroker>(r.finish(std::move(m)));
    }
  }
}

Result<FromBroker, json::Error> read_from_broker(std::size_t index, json::ObjectReader r) {
  using namespace from_broker;
  switch (index) {
    case 0: {
      Challenge m;
      // The nonce must be exactly 64 hex digits (32 bytes).
      m.nonce = r.required("nonce", decode_hex32);
      return widen<FromBroker>(r.finish(m));
    }
    case 1: return widen<FromBroker>(read_peer_text(std::move(r), &Registered::id, "id"));
    case 2: return widen<FromBroker>(read_peer_text(std::move(r), &Rejected::reason, "reason"));
    case 3: return widen<FromBroker>(read_attested<SessionRequest>(std::move(r)));
    case 4: return widen<FromBroker>(read_attested<SessionSeen>(std::move(r)));
    case 5: return widen<FromBroker>(read_answer<SessionAnswer>(std::move(r)));
    case 6: return widen<FromBroker>(read_auth(std::move(r), "from", &Auth::from));
    case 7: return widen<FromBroker>(read_peer_text(std::move(r), &Cancel::from, "from"));
    case 8:
      return widen<FromBroker>(read_peer_text(std::move(r), &Offer::from, "from", &Offer::sdp, "sdp"));
    case 9:
      return widen<FromBroker>(read_peer_text(std::move(r), &Answer::from, "from", &Answer::sdp, "sdp"));
    case 10:
      return widen<FromBroker>(
          read_peer_text(std::move(r), &Ice::from, "from", &Ice::candidate, "candidate"));
    case 11: {
      TurnCredentials m;
      // Every URL in the list must be a string; the whole message fails otherwise.
      m.urls = r.required("urls", json::list_of(json::expecting<std::string>("a string")));
      m.username = read_text(r, "username");
      m.password = read_text(r, "password");
      m.ttl_seconds = r.required<std::uint32_t>("ttl_seconds");
      return widen<FromBroker>(r.finish(std::move(m)));
    }
    // Every index past 11 gives Reported, and r.finish is never called for it, so whatever other
    // members it carries are not checked.
    default: return FromBroker(Reported{});  // members besides "type" are ignored
  }
}

}  // namespace

std::array<std::uint8_t, kRegisterProofBytes> registration_proof(const Nonce& nonce) {
  std::array<std::uint8_t, kRegisterProofBytes> proof{};
  // The array starts zero-filled. The label fills the front and the nonce follows directly after
  // it; any bytes past both stay zero.
  std::copy(kRegisterLabel.begin(), kRegisterLabel.end(), proof.begin());
  std::copy(nonce.begin(), nonce.end(), proof.begin() + kRegisterLabel.size());
  return proof;
}

// Indexes kAuthStageNames by the enum's value, so the enum order and the name array must agree.
// decode_auth_stage maps names back the same way.
std::string_view auth_stage_name(AuthStage stage) { return kAuthStageNames[static_cast<std::size_t>(stage)]; }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high nibble comes first, then the low one. Example: 0xA7 gives "a7". The output is
    // always twice the byte count, and an empty span gives an empty string.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

void encode_attestation(json::Writer& out, const Attestation& attestation) {
  out.key("attestation").begin_object().member("fingerprint", attestation.fingerprint);
  write_hex(out, "signature", attestation.signature);
  out.end_object();
}

void encode_decision(json::Writer& out, const Decision& decision) {
  out.begin_object().member("kind", kDecisionKinds[decision.index()]);
  // Only Accept and Locked carry members; every other kind writes just "kind".
  if (const auto* accept = std::get_if<decision::Accept>(&decision)) {
    encode_attestation(out, accept->attestation);
  } else if (const auto* locked = std::get_if<decision::Locked>(&decision)) {
    out.member("seconds", locked->seconds);
  }
  out.end_object();
}

void write_to_broker(const ToBroker& message, json::Writer& out) {
  write_message(message, kToBrokerTypes, out);
}

void write_from_broker(const FromBroker& message, json::Writer& out) {
  write_message(message, kFromBrokerTypes, out);
}

Result<std::string, json::Error> to_broker_text(const ToBroker& message) {
  return message_text(message, kToBrokerTypes);
}

Result<std::string, json::Error> from_broker_text(const FromBroker& message) {
  return message_text(message, kFromBrokerTypes);
}

Result<FromBroker, json::Error> parse_from_broker(std::string_view text) {
  // Rejects input nested deeper than kMaxDepth before any message reader sees it.
  auto tree = json::parse(text, json::ParseOptions{.max_depth = kMaxDepth});
  if (!tree) return fail(std::move(tree.error()));
  return decode_from_broker(*tree);
}

// Takes a parsed value, so a message found inside a larger document can be read without reparsing.
Result<FromBroker, json::Error> decode_from_broker(const json::Value& value) {
  auto tagged = json::read_tagged(value, "type", kFromBrokerTypes, "internally tagged enum FromBroker");
  if (!tagged) return fail(std::move(tagged.error()));
  return read_from_broker(tagged->index, json::ObjectReader(std::move(tagged->fields)));
}

Result<ToBroker, json::Error> parse_to_broker(std::string_view text) {
  auto tree = json::parse(text, json::ParseOptions{.max_depth = kMaxDepth});
  if (!tree) return fail(std::move(tree.error()));
  return decode_to_broker(*tree);
}

Result<ToBroker, json::Error> decode_to_broker(const json::Value& value) {
  auto tagged = json::read_tagged(value, "type", kToBrokerTypes, "internally tagged enum ToBroker");
  if (!tagged) return fail(std::move(tagged.error()));
  return read_to_broker(tagged->index, json::ObjectReader(std::move(tagged->fields)));
}

Result<std::array<std::uint8_t, 32>, json::Error> decode_hex32(const json::Value& value) {
  return decode_fixed_hex<32>(value, "64 hexadecimal digits");
}

Result<std::array<std::uint8_t, 64>, json::Error> decode_hex64(const json::Value& value) {
  return decode_fixed_hex<64>(value, "128 hexadecimal digits");
}

Result<std::vector<std::uint8_t>, json::Error> decode_hex_bytes(const json::Value& value) {
  constexpr std::string_view kExpected = "an even number of hexadecimal digits";
  const std::string* text = value.as_string();
  if (!text) return fail(json::Error::invalid_type(value, kExpected));
  // An odd length is rejected before decoding, because decode_hex_into reads two characters per
  // byte. An empty string gives an empty vector and succeeds.
  if (text->size() % 2 != 0) return fail(bad_hex(value, kExpected));
  std::vector<std::uint8_t> out(text->size() / 2);
  if (!decode_hex_into(*text, out)) return fail(bad_hex(value, kExpected));
  return out;
}

Result<Attestation, json::Error> decode_attestation(const json::Value& value) {
  json::ObjectReader r(value, "struct Attestation");
  Attestation a;
  a.fingerprint = r.required<std::string>("fingerprint");
  a.signature = r.required("signature", decode_hex64);
  return r.finish(std::move(a));
}

Result<Decision, json::Error> decode_decision(const json::Value& value) {
  auto tagged = json::read_tagged(value, "kind", kDecisionKinds, "internally tagged enum Decision");
  if (!tagged) return fail(std::move(tagged.error()));
  json::ObjectReader r(std::move(tagged->fields));
  // The case order follows kDecisionKinds, and the default gives Unanswered for every index past
  // 5. Kinds without members return without calling r.finish, so their other members are not
  // checked.
  switch (tagged->index) {
    case 0: {
      decision::Accept d;
      d.attestation = r.required("attestation", decode_attestation);
      return widen<Decision>(r.finish(std::move(d)));
    }
    case 1: return Decision(decision::Decline{});
    case 2: return Decision(decision::NeedPassword{});
    case 3: {
      decision::Locked d;
      d.seconds = r.required<std::uint64_t>("seconds");
      return widen<Decision>(r.finish(d));
    }
    case 4: return Decision(decision::Unreachable{});
    case 5: return Decision(decision::Busy{});
    default: return Decision(decision::Unanswered{});
  }
}

Result<AuthStage, json::Error> decode_auth_stage(const json::Value& value) {
  const std::string* name = value.as_string();
  if (!name) return fail(json::Error::invalid_type(value, "a login stage"));
  // match_name yields the position in kAuthStageNames, which is cast straight to AuthStage; an
  // unknown name fails with the error it reports.
  auto index = json::match_name(*name, kAuthStageNames, value.position());
  if (!index) return fail(std::move(index.error()));
  return static_cast<AuthStage>(*index);
}

std::string_view named_device_id(const FromBroker& message) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        using M = std::decay_t<decltype(m)>;
        // Registered gives the device's own id from the broker; every message with a "from" member
        // gives its sender; all others give an empty view. The view points into message, so it
        // must not outlive it.
        if constexpr (std::is_same_v<M, from_broker::Registered>) {
          return m.id;
        } else if constexpr (requires { m.from; }) {
          return m.from;
        } else {
          return {};
        }
      },
      message);
}

}  // namespace zelk::signal
