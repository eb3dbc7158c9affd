/*
 * Tests the JSON messages exchanged with the broker in both directions. Each table case builds a
 * message, checks the written text byte for byte, and parses that same text back to an equal
 * message. Further tables cover what the reader tolerates (member order, extra members, capital
 * hex, white space) and which inputs it rejects with which ErrorKind. Table texts use <key> and
 * <sig> markers that with_hex expands before use, so key() and sig() must stay in step with
 * kKeyHex and kSigHex. A final test checks the byte layout of the registration proof.
 */
#include "signal/messages.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace zelk::signal {
namespace {

using json::ErrorKind;

// Bytes 00..1f, and a0..df, with their hex texts written out by hand.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 64 bytes as 128 hex digits, split over two literals that the compiler joins into one.
constexpr const char* kSigHex =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

// Byte i is i, so its lowercase hex form is kKeyHex and tables can write <key> in its place.
identity::PublicKey key() {
  identity::PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

identity::Signature sig() {
  identity::Signature s{};
  // Byte i is 0xa0 + i; with 64 bytes the last is 0xa0 + 63 = 0xdf, matching the last pair of
  // kSigHex.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0xa0 + i);
  return s;
}

// The fingerprint's mixed case must come through writing and reading unchanged, so it is handled
// as text and not normalised.
Attestation attestation() { return Attestation{"sha-256 AB:cd:01", sig()}; }

// Expands every <key> before any <sig>; the text is taken by value and returned changed, so table
// literals stay untouched.
std::string with_hex(std::string text) {
  for (const auto& [mark, hex] : {std::pair{"<key>", kKeyHex}, std::pair{"<sig>", kSigHex}}) {
    // Each search starts again from the beginning after a replacement. This ends because the
    // inserted hex digits cannot form a marker.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, std::string_view(mark).size(), hex);
    }
  }
  return text;
}

// --- Written forms, read back by the reader of the same direction ---

struct ToCase {
  const char* name;
  ToBroker (*make)();
  const char* text;  // <key> and <sig> stand for the hex texts above
};

class ToBrokerForms : public ::testing::TestWithParam<ToCase> {};

// One case fixes both directions: writing must give exactly the expected text, and parsing that
// text must give a message equal to the one written.
TEST_P(ToBrokerForms, WriteExactlyAndReadBack) {
  const ToBroker message = GetParam().make();
  // Expanded once and used both as the writer's target and as the reader's input.
  const std::string expected = with_hex(GetParam().text);
  auto text = to_broker_text(message);
  // The error's text is streamed into the failure so a failed write shows its reason.
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, expected);
  auto read = parse_to_broker(expected);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToBrokerForms,
    ::testing::Values(
        ToCase{"register_in_table_order",
               [] { return ToBroker(to_broker::Register{key(), sig(), 1, "0.2.10"}); },
               R"({"type":"register","public_key":"<key>","signature":"<sig>","version":1,"app_version":"0.2.10"})"},
        ToCase{"session_request_nests_the_attestation",
               [] { return ToBroker(to_broker::SessionRequest{"123", attestation()}); },
               R"({"type":"session_request","to":"123","attestation":{"fingerprint":"sha-256 AB:cd:01","signature":"<sig>"}})"},
        ToCase{"session_seen", [] { return ToBroker(to_broker::SessionSeen{"9", attestation()}); },
               R"({"type":"session_seen","to":"9","attestation":{"fingerprint":"sha-256 AB:cd:01","signature":"<sig>"}})"},
        ToCase{"locked_decision_kind_first_then_bare_seconds",
               [] { return ToBroker(to_broker::SessionAnswer{"7", decision::Locked{90}}); },
               R"({"type":"session_answer","to":"7","decision":{"kind":"locked","seconds":90}})"},
        ToCase{"busy_decision_holds_kind_alone",
               [] { return ToBroker(to_broker::SessionAnswer{"7", decision::Busy{}}); },
               R"({"type":"session_answer","to":"7","decision":{"kind":"busy"}})"},
        ToCase{"accept_decision_carries_the_attestation",
               [] { return ToBroker(to_broker::SessionAnswer{"7", decision::Accept{attestation()}}); },
               R"({"type":"session_answer","to":"7","decision":{"kind":"accept","attestation":{"fingerprint":"sha-256 AB:cd:01","signature":"<sig>"}}})"},
        ToCase{"need_password_in_snake_case",
               [] { return ToBroker(to_broker::SessionAnswer{"7", decision::NeedPassword{}}); },
               R"({"type":"session_answer","to":"7","decision":{"kind":"need_password"}})"},
        ToCase{"auth_data_as_lowercase_hex",
               [] { return ToBroker(to_broker::Auth{"7", AuthStage::Response, {0x0a, 0xff, 0x00}}); },
               R"({"type":"auth","to":"7","stage":"response","data":"0aff00"})"},
        ToCase{"auth_with_empty_data", [] { return ToBroker(to_broker::Auth{"7", AuthStage::Finish, {}}); },
               R"({"type":"auth","to":"7","stage":"finish","data":""})"},
        ToCase{"line_feed_and_quote_escaped",
               [] { return ToBroker(to_broker::Offer{"7", "v=0\n\"x\"\\\t\x01"}); },
               R"({"type":"offer","to":"7","sdp":"v=0\n\"x\"\\\t\u0001"})"},
        ToCase{"non_ascii_and_solidus_as_they_are",
               [] { return ToBroker(to_broker::Answer{"7", "caf\xC3\xA9/x"}); },
               "{\"type\":\"answer\",\"to\":\"7\",\"sdp\":\"caf\xC3\xA9/x\"}"},
        ToCase{"ice", [] { return ToBroker(to_broker::Ice{"7", "candidate:1 1 udp"}); },
               R"({"type":"ice","to":"7","candidate":"candidate:1 1 udp"})"},
        ToCase{"turn_request", [] { return ToBroker(to_broker::TurnRequest{"42"}); },
               R"({"type":"turn_request","peer":"42"})"},
        ToCase{"report", [] { return ToBroker(to_broker::Report{"42", "spam"}); },
               R"({"type":"report","id":"42","reason":"spam"})"},
        ToCase{"session_ended_with_the_largest_numbers",
               [] {
                 // The largest u32 seconds and u64 bytes must appear as exact integer digits, so
                 // no step may round them through floating point.
                 return ToBroker(to_broker::SessionEnded{"42", 4294967295u, true,
                                                         std::numeric_limits<std::uint64_t>::max()});
               },
               R"({"type":"session_ended","peer":"42","seconds":4294967295,"relayed":true,"bytes":18446744073709551615})"},
        ToCase{"session_ended_not_relayed", [] { return ToBroker(to_broker::SessionEnded{"42", 0, false, 0}); },
               R"({"type":"session_ended","peer":"42","seconds":0,"relayed":false,"bytes":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

// {"type":"cancel","to":"123456789"} counts 34 characters with its braces, colons, comma and
// quotes, so any added white space would change the size.
TEST(ToBrokerWriting, CancelIsTypeAndToInThirtyFourCharacters) {
  auto text = to_broker_text(to_broker::Cancel{"123456789"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"cancel","to":"123456789"})");
  EXPECT_EQ(text->size(), 34u);
}

TEST(ToBrokerWriting, TextThatIsNotUtf8HasNoForm) {
  // A lone 0xff byte is not UTF-8, so no text can be produced and the result is an error of kind
  // Write.
  auto text = to_broker_text(to_broker::Offer{"7", "\xff"});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::Write);
}

struct FromCase {
  const char* name;
  FromBroker (*make)();
  const char* text;
};

class FromBrokerForms : public ::testing::TestWithParam<FromCase> {};

// Same round trip as ToBrokerForms, with the writer and reader for messages coming from the
// broker.
TEST_P(FromBrokerForms, WriteExactlyAndReadBack) {
  const FromBroker message = GetParam().make();
  const std::string expected = with_hex(GetParam().text);
  auto text = from_broker_text(message);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, expected);
  auto read = parse_from_broker(expected);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromBrokerForms,
    ::testing::Values(
        FromCase{"challenge", [] { return FromBroker(from_broker::Challenge{key()}); },
                 R"({"type":"challenge","nonce":"<key>"})"},
        FromCase{"registered", [] { return FromBroker(from_broker::Registered{"123456789"}); },
                 R"({"type":"registered","id":"123456789"})"},
        FromCase{"rejected", [] { return FromBroker(from_broker::Rejected{"bad signature"}); },
                 R"({"type":"rejected","reason":"bad signature"})"},
        FromCase{"session_request_with_the_senders_key",
                 [] { return FromBroker(from_broker::SessionRequest{"5", key(), attestation()}); },
                 R"({"type":"session_request","from":"5","public_key":"<key>","attestation":{"fingerprint":"sha-256 AB:cd:01","signature":"<sig>"}})"},
        FromCase{"session_seen", [] { return FromBroker(from_broker::SessionSeen{"5", key(), attestation()}); },
                 R"({"type":"session_seen","from":"5","public_key":"<key>","attestation":{"fingerprint":"sha-256 AB:cd:01","signature":"<sig>"}})"},
        FromCase{"session_answer",
                 [] { return FromBroker(from_broker::SessionAnswer{"5", key(), decision::Unanswered{}}); },
                 R"({"type":"session_answer","from":"5","public_key":"<key>","decision":{"kind":"unanswered"}})"},
        FromCase{"auth", [] { return FromBroker(from_broker::Auth{"5", AuthStage::Request, {0xab}}); },
                 R"({"type":"auth","from":"5","stage":"request","data":"ab"})"},
        FromCase{"cancel", [] { return FromBroker(from_broker::Cancel{"5"}); },
                 R"({"type":"cancel","from":"5"})"},
        FromCase{"offer", [] { return FromBroker(from_broker::Offer{"5", "v=0"}); },
                 R"({"type":"offer","from":"5","sdp":"v=0"})"},
        FromCase{"answer", [] { return FromBroker(from_broker::Answer{"5", "v=0"}); },
                 R"({"type":"answer","from":"5","sdp":"v=0"})"},
        FromCase{"ice", [] { return FromBroker(from_broker::Ice{"5", "c"}); },
                 R"({"type":"ice","from":"5","candidate":"c"})"},
        FromCase{"turn_credentials",
                 [] {
                   // The urls keep the order given and are written as a JSON array of strings.
                   return FromBroker(from_broker::TurnCredentials{
                       {"turn:127.0.0.1:3478", "turns:127.0.0.1:5349"}, "u", "p", 600});
                 },
                 R"({"type":"turn_credentials","urls":["turn:127.0.0.1:3478","turns:127.0.0.1:5349"],"username":"u","password":"p","ttl_seconds":600})"},
        FromCase{"reported", [] { return FromBroker(from_broker::Reported{}); }, R"({"type":"reported"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What the reader accepts beyond the written form ---

struct AcceptCase {
  const char* name;
  const char* text;
  FromBroker (*expected)();
};

class FromBrokerAccepted : public ::testing::TestWithParam<AcceptCase> {};

// Only reading is checked, because these texts differ from what the writer would produce for the
// same message.
TEST_P(FromBrokerAccepted, ReadsAs) {
  auto read = parse_from_broker(with_hex(GetParam().text));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, GetParam().expected());
}

// Here a duplicate unknown member such as x is ignored, while the rejection table shows that a
// duplicate known member is an error. Hex is read in either case, and kinds that take no members
// skip whatever members are present.
INSTANTIATE_TEST_SUITE_P(
    Table, FromBrokerAccepted,
    ::testing::Values(
        AcceptCase{"type_last", R"({"from":"5","sdp":"v=0","type":"offer"})",
                   [] { return FromBroker(from_broker::Offer{"5", "v=0"}); }},
        AcceptCase{"nonce_in_capitals_decodes_the_same",
                   R"({"type":"challenge","nonce":"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"})",
                   [] { return FromBroker(from_broker::Challenge{key()}); }},
        AcceptCase{"extra_members_ignored_whatever_their_value",
                   R"({"type":"registered","x":{"a":[1,{"b":null}]},"id":"1","y":[],"x":3})",
                   [] { return FromBroker(from_broker::Registered{"1"}); }},
        AcceptCase{"empty_data_is_no_bytes", R"({"type":"auth","from":"5","stage":"finish","data":""})",
                   [] { return FromBroker(from_broker::Auth{"5", AuthStage::Finish, {}}); }},
        AcceptCase{"empty_url_list",
                   R"({"type":"turn_credentials","urls":[],"username":"u","password":"p","ttl_seconds":4294967295})",
                   [] { return FromBroker(from_broker::TurnCredentials{{}, "u", "p", 4294967295u}); }},
        AcceptCase{"reported_ignores_members", R"({"reported":1,"type":"reported","id":null})",
                   [] { return FromBroker(from_broker::Reported{}); }},
        AcceptCase{"kind_without_members_ignores_any_given",
                   R"({"type":"session_answer","from":"5","public_key":"<key>","decision":{"seconds":"x","kind":"busy"}})",
                   [] { return FromBroker(from_broker::SessionAnswer{"5", key(), decision::Busy{}}); }},
        AcceptCase{"locked_for_the_largest_u64",
                   R"({"type":"session_answer","from":"5","public_key":"<key>","decision":{"kind":"locked","seconds":18446744073709551615}})",
                   [] {
                     // Locked seconds accept 18446744073709551615, the top of the u64 range, on
                     // reading.
                     return FromBroker(from_broker::SessionAnswer{
                         "5", key(), decision::Locked{std::numeric_limits<std::uint64_t>::max()}});
                   }},
        AcceptCase{"attestation_members_in_any_order_with_extras_and_capitals",
                   "{\"type\":\"session_seen\",\"attestation\":{\"signature\":\"A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3"
                   "B4B5B6B7B8B9BABBBCBDBEBFC0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF\","
                   "\"v\":2,\"fingerprint\":\"sha-256 AB:cd:01\"},\"public_key\":\"<key>\",\"from\":\"5\"}",
                   [] { return FromBroker(from_broker::SessionSeen{"5", key(), attestation()}); }},
        AcceptCase{"escapes_decoded_and_white_space_around",
                   " \r\n\t{\"type\":\"rejected\",\"reason\":\"caf\\u00e9\\n\"} \n",
                   [] { return FromBroker(from_broker::Rejected{"caf\xC3\xA9\n"}); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Rejections ---

struct RejectCase {
  const char* name;
  const char* text;
  ErrorKind kind;
};

class FromBrokerRejected : public ::testing::TestWithParam<RejectCase> {};

// Only the error kind is compared; the error's text is streamed in to show what was read when the
// kind differs.
TEST_P(FromBrokerRejected, WithAParseError) {
  auto read = parse_from_broker(with_hex(GetParam().text));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), GetParam().kind) << read.error().text();
}

// Tags and stage names match case-sensitively and only against this direction's kinds, and a
// number in their place is InvalidType rather than an index. Hex fields need exactly two digits
// per byte, 64 for a 32-byte nonce, with no blanks; a wrong length or digit is InvalidValue.
// Numbers must be plain integers: a fraction or exponent is InvalidType, while a negative or
// out-of-range one is InvalidValue, so 4294967296 fails for a u32 field.
INSTANTIATE_TEST_SUITE_P(
    Table, FromBrokerRejected,
    ::testing::Values(
        // The tag.
        RejectCase{"kind_in_capitals", R"({"type":"Challenge","nonce":"<key>"})", ErrorKind::UnknownVariant},
        RejectCase{"unknown_kind", R"({"type":"hello"})", ErrorKind::UnknownVariant},
        RejectCase{"a_kind_of_the_other_direction", R"({"type":"register"})", ErrorKind::UnknownVariant},
        RejectCase{"no_type", R"({"id":"1"})", ErrorKind::MissingField},
        RejectCase{"two_types", R"({"type":"registered","id":"1","type":"registered"})",
                   ErrorKind::DuplicateField},
        RejectCase{"type_as_its_index", R"({"type":1,"id":"1"})", ErrorKind::InvalidType},
        RejectCase{"array_in_place_of_the_object", R"(["registered","1"])", ErrorKind::InvalidType},
        RejectCase{"not_an_object", R"("reported")", ErrorKind::InvalidType},
        // The text.
        RejectCase{"a_second_object_after_the_first", R"({"type":"reported"}{"type":"reported"})",
                   ErrorKind::Trailing},
        RejectCase{"invalid_json", R"({"type":"reported",})", ErrorKind::Syntax},
        RejectCase{"empty", "", ErrorKind::Syntax},
        // Members.
        RejectCase{"missing_member", R"({"type":"offer","from":"5"})", ErrorKind::MissingField},
        RejectCase{"null_member", R"({"type":"registered","id":null})", ErrorKind::InvalidType},
        RejectCase{"from_twice", R"({"type":"cancel","from":"5","from":"6"})", ErrorKind::DuplicateField},
        RejectCase{"text_as_a_number", R"({"type":"registered","id":1})", ErrorKind::InvalidType},
        RejectCase{"nonce_of_63_digits",
                   R"({"type":"challenge","nonce":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1"})",
                   ErrorKind::InvalidValue},
        RejectCase{"nonce_of_65_digits",
                   R"({"type":"challenge","nonce":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0"})",
                   ErrorKind::InvalidValue},
        RejectCase{"nonce_with_a_non_hex_digit",
                   R"({"type":"challenge","nonce":"g00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"})",
                   ErrorKind::InvalidValue},
        RejectCase{"nonce_as_bytes_array", R"({"type":"challenge","nonce":[0,1]})", ErrorKind::InvalidType},
        RejectCase{"public_key_too_short", R"({"type":"session_request","from":"5","public_key":"00","attestation":{"fingerprint":"f","signature":"<sig>"}})",
                   ErrorKind::InvalidValue},
        RejectCase{"data_of_odd_length", R"({"type":"auth","from":"5","stage":"request","data":"abc"})",
                   ErrorKind::InvalidValue},
        RejectCase{"data_with_a_blank", R"({"type":"auth","from":"5","stage":"request","data":"ab cd"})",
                   ErrorKind::InvalidValue},
        RejectCase{"stage_in_capitals", R"({"type":"auth","from":"5","stage":"Request","data":""})",
                   ErrorKind::UnknownVariant},
        RejectCase{"stage_as_its_index", R"({"type":"auth","from":"5","stage":0,"data":""})",
                   ErrorKind::InvalidType},
        RejectCase{"ttl_beyond_32_bits",
                   R"({"type":"turn_credentials","urls":[],"username":"u","password":"p","ttl_seconds":4294967296})",
                   ErrorKind::InvalidValue},
        RejectCase{"ttl_negative",
                   R"({"type":"turn_credentials","urls":[],"username":"u","password":"p","ttl_seconds":-1})",
                   ErrorKind::InvalidValue},
        RejectCase{"ttl_with_a_fraction",
                   R"({"type":"turn_credentials","urls":[],"username":"u","password":"p","ttl_seconds":60.0})",
                   ErrorKind::InvalidType},
        RejectCase{"ttl_with_an_exponent",
                   R"({"type":"turn_credentials","urls":[],"username":"u","password":"p","ttl_seconds":6e1})",
                   ErrorKind::InvalidType},
        RejectCase{"ttl_quoted",
                   R"({"type":"turn_credentials","urls":[],"username":"u","password":"p","ttl_seconds":"60"})",
                   ErrorKind::InvalidType},
        RejectCase{"url_not_a_text",
                   R"({"type":"turn_credentials","urls":["a",1],"username":"u","password":"p","ttl_seconds":60})",
                   ErrorKind::InvalidType},
        // Records.
        RejectCase{"locked_without_seconds",
                   R"({"type":"session_answer","from":"5","public_key":"<key>","decision":{"kind":"locked"}})",
                   ErrorKind::MissingField},
        RejectCase{"locked_negative",
                   R"({"type":"session_answer","from":"5","public_key":"<key>","decision":{"kind":"locked","seconds":-5}})",
                   ErrorKind::InvalidValue},
        RejectCase{"accept_without_attestation",
                   R"({"type":"session_answer","from":"5","public_key":"<key>","decision":{"kind":"accept"}})",
                   ErrorKind::MissingField},
        RejectCase{"decision_kind_as_its_index",
                   R"({"type":"session_answer","from":"5","public_key":"<key>","decision":{"kind":5}})",
                   ErrorKind::InvalidType},
        RejectCase{"decision_as_a_bare_name",
                   R"({"type":"session_answer","from":"5","public_key":"<key>","decision":"busy"})",
                   ErrorKind::InvalidType},
        RejectCase{"decision_with_two_kinds",
                   R"({"type":"session_answer","from":"5","public_key":"<key>","decision":{"kind":"busy","kind":"busy"}})",
                   ErrorKind::DuplicateField},
        RejectCase{"signature_of_127_digits",
                   R"({"type":"session_seen","from":"5","public_key":"<key>","attestation":{"fingerprint":"f","signature":"<sig>0"}})",
                   ErrorKind::InvalidValue},
        RejectCase{"attestation_without_fingerprint",
                   R"({"type":"session_seen","from":"5","public_key":"<key>","attestation":{"signature":"<sig>"}})",
                   ErrorKind::MissingField},
        RejectCase{"attestation_with_two_signatures",
                   R"({"type":"session_seen","from":"5","public_key":"<key>","attestation":{"fingerprint":"f","signature":"<sig>","signature":"<sig>"}})",
                   ErrorKind::DuplicateField}),
    [](const auto& info) { return std::string(info.param.name); });

// The depth limit counts the message object itself. So 126 nested arrays inside it make 127 levels
// and are read, and 127 arrays, 128 levels, give RecursionLimit.
TEST(FromBrokerReading, NestingCountsTheMessageObject) {
  // Builds a registered message with an extra member x holding the given number of nested empty
  // arrays. Extra members are ignored, so only the nesting can make reading fail.
  auto text = [](int arrays) {
    return R"({"type":"registered","id":"1","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  auto deepest = parse_from_broker(text(126));  // the message and 126 arrays: 127 levels
  ASSERT_TRUE(deepest) << deepest.error().text();
  // The deep extra member is dropped, leaving only the id.
  EXPECT_EQ(*deepest, FromBroker(from_broker::Registered{"1"}));
  auto deeper = parse_from_broker(text(127));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().kind(), ErrorKind::RecursionLimit);
}

// The broker's side reads with the same rules; these are the limits of the
// numbers that only this direction has.
TEST(ToBrokerReading, KeepsEveryNumberInItsRange) {
  // Each text breaks one rule. Version 65536 is out of range, seconds one past the u32 range,
  // relayed given as text, bytes negative, and challenge is a kind of the other direction only.
  const struct {
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {R"({"type":"register","public_key":"<key>","signature":"<sig>","version":65536,"app_version":"x"})",
       ErrorKind::InvalidValue},
      {R"({"type":"session_ended","peer":"1","seconds":4294967296,"relayed":false,"bytes":0})",
       ErrorKind::InvalidValue},
      {R"({"type":"session_ended","peer":"1","seconds":1,"relayed":"false","bytes":0})", ErrorKind::InvalidType},
      {R"({"type":"session_ended","peer":"1","seconds":1,"relayed":false,"bytes":-1})", ErrorKind::InvalidValue},
      {R"({"type":"challenge","nonce":"<key>"})", ErrorKind::UnknownVariant},
  };
  for (const auto& c : cases) {
    auto read = parse_to_broker(with_hex(c.text));
    // ASSERT stops at the first text that unexpectedly parses and names it in the failure.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind(), c.kind) << c.text << ": " << read.error().text();
  }
}

// The proof is 62 bytes: a 30-byte label followed directly by the 32 nonce bytes, with no
// separator or length.
TEST(RegistrationProof, IsTheLabelDirectlyFollowedByTheNonce) {
  const auto proof = registration_proof(key());
  ASSERT_EQ(proof.size(), 62u);
  EXPECT_EQ(std::string(proof.begin(), proof.begin() + 30), "zelk-remote signal register v1");
  // Bytes 30 to the end must equal key(), so the nonce is copied in unchanged and in order.
  EXPECT_TRUE(std::equal(proof.begin() + 30, proof.end(), key().begin()));
}

}  // namespace
}  // namespace zelk::signal
