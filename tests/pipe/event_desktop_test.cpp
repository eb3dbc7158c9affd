/*
 * Tests the backend's reading of session events from JSON text. read parses the text and hands the
 * value to parse_event, so syntax errors and member errors both come back through one Result. The
 * shared samples must read back equal to the events they were written from. Hand-written cases fix
 * what the reader tolerates and the exact wording of each rejection. The last test reads chat
 * lines, summaries and ICE server lists on their own.
 */
#include "pipe/event.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "pipe/outgoing_samples.hpp"

namespace zelk::backend {
namespace {

using session::Event;

// A syntax error is returned unchanged; parse_event runs only on a value that parsed.
Result<Event, json::Error> read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return parse_event(*value);
}

// Together with the writing test over the same samples, this makes each sample's text and event
// agree in both directions.
TEST(BackendEvents, EveryWrittenKindReadsBackEqual) {
  for (const auto& c : session::samples::event_cases()) {
    auto event = read(c.written);
    ASSERT_TRUE(event) << c.name << ": " << event.error().text();
    EXPECT_EQ(*event, c.event) << c.name;
  }
}

TEST(BackendEvents, LenientFormsReadAsTheirEvent) {
  struct Case {
    const char* text;
    Event event;
  };
  // The kind tag may come anywhere among the members; unknown members such as reason, x, sdp or
  // ttl are ignored; optional members may be left out; and an offer's trust is kept as whatever
  // string was given. For a call, call "end" with why "unsupported" becomes a CallEnd with the
  // Unsupported reason.
  const Case cases[] = {
      {R"({"up":true,"kind":"link"})", Event{Event::Link{true}}},
      {R"({"kind":"link","up":true,"reason":"x"})", Event{Event::Link{true}}},
      {R"({"kind":"password","peer":"p"})", Event{Event::Password{"p", std::nullopt}}},
      {R"({"kind":"transfer","sent":false,"path":"f","bytes":7})",
       Event{Event::Transfer{false, "f", 7, std::nullopt}}},
      {R"({"kind":"ended","reason":"r"})", Event{Event::Ended{"r", std::nullopt}}},
      {R"({"kind":"offer","peer":"p","sdp":"s","iceServers":[],"relayOnly":false,)"
       R"("words":["1","2","3","4"],"trust":"anything"})",
       Event{Event::Offer{"p", "s", {}, false, {"1", "2", "3", "4"}, "anything"}}},
      {R"({"kind":"grants","video":true,"files":false,"audio":true,"clipboard":false,"input":true})",
       Event{session::Grants{true, false, true, false}}},
      {R"({"kind":"hosting","x":[1],"peer":"p","words":["a","b","c","d"],"input":true,"clipboard":true,)"
       R"("audio":true,"files":true})",
       Event{Event::Hosting{"p", {"a", "b", "c", "d"}, session::Grants{true, true, true, true}}}},
      {R"({"kind":"chat","atMs":3,"text":"t","sent":true,"reason":null})", Event{session::ChatLine{true, "t", 3}}},
      {R"({"id":2,"why":"unsupported","sdp":"x","call":"end","kind":"call"})",
       Event{session::Call{session::CallEnd{2, session::CallEndReason::Unsupported}}}},
      {R"({"kind":"callIce","iceServers":[{"credential":"c","username":"u","urls":["a"],"ttl":60}],)"
       R"("relayOnly":true})",
       Event{Event::CallIce{{session::IceServerJson{{"a"}, "u", "c"}}, true}}},
  };
  for (const auto& c : cases) {
    auto event = read(c.text);
    ASSERT_TRUE(event) << c.text << ": " << event.error().text();
    EXPECT_EQ(*event, c.event) << c.text;
  }
}

// The sixteen kind names in the order the reader lists them, quoted in full by every
// unknown-variant message.
constexpr const char* kKindList =
    "one of `requested`, `stage`, `incoming`, `words`, `offer`, `hosting`, `password`, `unlocked`, "
    "`link`, `grants`, `transfer`, `restart`, `chat`, `call`, `callIce`, `ended`";

TEST(BackendEvents, RejectionsNameTheFault) {
  struct Case {
    const char* text;
    std::string error;  // without its position
  };
  // Tags are matched case-sensitively, so Link and CallIce are unknown. A repeated member is
  // refused even when its value is the same. words must hold exactly four entries, and three and
  // five give differently worded messages. u64 members refuse negatives and strings, including
  // those inside a nested summary.
  const Case cases[] = {
      {R"("link")", R"(invalid type: string "link", expected internally tagged enum Event)"},
      {"null", "invalid type: null, expected internally tagged enum Event"},
      {R"({"up":true})", "missing field `kind`"},
      {R"({"kind":"link","kind":"link","up":true})", "duplicate field `kind`"},
      {R"({"kind":"Link","up":true})", std::string("unknown variant `Link`, expected ") + kKindList},
      {R"({"kind":"CallIce"})", std::string("unknown variant `CallIce`, expected ") + kKindList},
      {R"({"kind":"link","up":true,"up":false})", "duplicate field `up`"},
      {R"({"kind":"link","up":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"password","peer":"p","problem":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"incoming","peer":"p","trust":"first","words":["a","b","c"]})",
       "invalid length 3, expected an array of length 4"},
      {R"({"kind":"incoming","peer":"p","trust":"first","words":["a","b","c","d","e"]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"kind":"incoming","peer":"p","words":["a","b","c","d"]})", "missing field `trust`"},
      {R"({"kind":"hosting","peer":"p","words":["a","b","c","d"],"input":true,"clipboard":true,"audio":true})",
       "missing field `files`"},
      {R"({"kind":"transfer","sent":true,"path":"f","bytes":-1,"error":null})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"transfer","sent":true,"path":"f","bytes":"12","error":null})",
       R"(invalid type: string "12", expected u64)"},
      {R"({"kind":"ended","reason":"r","summary":5})", "invalid type: integer `5`, expected struct Summary"},
      {R"({"kind":"ended","reason":"r","summary":{"peer":"p","startedMs":1,"endedMs":2,"bytes":-1,)"
       R"("frames":4,"cpuMs":5,"peakMemory":6}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"ended","reason":"r","summary":{"peer":"p","startedMs":1,"endedMs":2,"bytes":3,"frames":4,)"
       R"("cpuMs":5}})",
       "missing field `peakMemory`"},
      {R"({"kind":"restart","sdp":"s","iceServers":{},"relayOnly":false})",
       "invalid type: map, expected a sequence"},
      {R"({"kind":"restart","sdp":"s","iceServers":[{"urls":[],"username":"u"}],"relayOnly":false})",
       "missing field `credential`"},
      {R"({"kind":"restart","sdp":"s","iceServers":["stun:a"],"relayOnly":false})",
       R"(invalid type: string "stun:a", expected struct IceServerJson)"},
      {R"({"kind":"call","id":7,"why":"hangup"})", "missing field `call`"},
      {R"({"kind":"chat","sent":true,"text":"t"})", "missing field `atMs`"},
  };
  // Each case must fail with exactly this message, so any change in the reader's wording breaks
  // the test.
  for (const auto& c : cases) {
    auto event = read(c.text);
    ASSERT_FALSE(event) << c.text;
    EXPECT_EQ(event.error().message(), c.error) << c.text;
  }
}

TEST(BackendEvents, ChatLinesSummariesAndServersReadAlone) {
  // The unknown member x is ignored, and the non-ASCII text reads back unchanged.
  auto line = json::parse(R"({"atMs":9,"sent":false,"text":"hé","x":{}})");
  ASSERT_TRUE(line);
  EXPECT_EQ(parse_chat_line(*line), (session::ChatLine{false, "hé", 9}));
  // A well-formed array is still refused, because a chat line is read only from an object.
  auto not_object = json::parse("[false,\"t\",1]");
  ASSERT_TRUE(not_object);
  auto failed = parse_chat_line(*not_object);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid type: sequence, expected struct ChatLine");

  // 18446744073709551615 is the largest u64 (2^64 - 1); peakMemory must take it without loss.
  auto summary = json::parse(R"({"peer":"p","startedMs":1,"endedMs":2,"bytes":3,"frames":4,"cpuMs":5,)"
                             R"("peakMemory":18446744073709551615})");
  ASSERT_TRUE(summary);
  EXPECT_EQ(parse_summary(*summary), (session::Summary{"p", 1, 2, 3, 4, 5, 18446744073709551615u}));

  // An empty array yields an empty list, not an error.
  auto servers = json::parse(R"([])");
  ASSERT_TRUE(servers);
  EXPECT_EQ(parse_ice_servers(*servers), std::vector<session::IceServerJson>{});
}

}  // namespace
}  // namespace zelk::backend
