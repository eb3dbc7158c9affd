/*
 * Tests read_outgoing_line, which reads one line of text into an Outgoing message. The shared
 * samples, and 2000 random messages written by write_outgoing, must read back equal, so writer and
 * reader agree. Hand-written lines fix what the reader tolerates, the exact wording of each
 * rejection, and the nesting depth it allows. The last test checks the name-to-index lookups for
 * outgoing variants, reply variants and phase kinds.
 */
#include "pipe/outgoing.hpp"

#include <string>

#include <gtest/gtest.h>

#include "pipe/outgoing_samples.hpp"

namespace zelk::backend {
namespace {

using session::Outgoing;
using session::Phase;
using session::Reply;

TEST(BackendOutgoing, EveryWrittenVariantReadsBackEqual) {
  for (const auto& c : session::samples::outgoing_cases()) {
    auto message = read_outgoing_line(c.written);
    ASSERT_TRUE(message) << c.name << ": " << message.error().text();
    EXPECT_EQ(*message, c.message) << c.name;
  }
}

TEST(BackendOutgoing, RandomMessagesSurviveTheRoundTrip) {
  // A fixed seed gives the same messages on every run, so a failing message can be reproduced.
  session::samples::RandomMessages random(20240611);
  for (int i = 0; i < 2000; ++i) {
    const Outgoing message = random.next();
    std::string line;
    ASSERT_TRUE(session::write_outgoing(message, line));
    // The reader takes exactly one line, so a written message holding a newline would be split in
    // two.
    ASSERT_EQ(line.find('\n'), std::string::npos) << line;
    auto back = read_outgoing_line(line);
    ASSERT_TRUE(back) << line << ": " << back.error().text();
    ASSERT_EQ(*back, message) << line;
  }
}

// Wraps a reply and its request id in an Outgoing message, to keep the cases below short.
Outgoing reply(std::uint64_t id, Reply r) { return Outgoing{Outgoing::Reply{id, std::move(r)}}; }

TEST(BackendOutgoing, LenientFormsReadAsTheirMessage) {
  const session::WordList words = {"a", "b", "c", "d"};
  struct Case {
    const char* line;
    Outgoing message;
  };
  // A unit variant may be a bare string or a key with null. Whitespace around the line, including
  // \r\n, is skipped. Unknown members such as x, extra or an idle phase's peer are ignored, and
  // absent or null optional members read as nullopt. Settings members missing from the line read
  // as false, as the empty object shows. The Journal case fills a Reading with total 2 and breaks
  // 1, from members given in any order.
  const Case cases[] = {
      {R"("CrashesSent")", Outgoing{Outgoing::CrashesSent{}}},
      {R"({"CrashesSent":null})", Outgoing{Outgoing::CrashesSent{}}},
      {" \t{\"Pins\":[]}\r\n ", Outgoing{session::Pins{}}},
      {R"({"Reply":{"reply":{"Done":null},"id":12,"x":[]}})", reply(12, Reply{Reply::Done{}})},
      {R"({"Presence":{"online":false}})", Outgoing{session::Presence{std::nullopt, false, std::nullopt}}},
      {R"({"Presence":{"online":true,"id":null,"reason":null,"extra":1}})",
       Outgoing{session::Presence{std::nullopt, true, std::nullopt}}},
      {R"({"Unattended":{"askAnyway":true,"enabled":false}})",
       Outgoing{session::UnattendedStatus{false, true, std::nullopt}}},
      {R"({"Settings":{}})", Outgoing{session::Settings{false, false}}},
      {R"({"Settings":{"online":true,"reportCrashes":true}})", Outgoing{session::Settings{false, true}}},
      {R"({"Reply":{"id":1,"reply":{"Snapshot":{"phase":{"x":1,"kind":"idle","peer":5}}}}})",
       reply(1, Reply{session::Snapshot{Phase{Phase::Idle{}}}})},
      {R"({"Reply":{"id":2,"reply":{"Snapshot":{"phase":{"peer":"p","words":["a","b","c","d"],"up":false,)"
       R"("chat":[],"x":"y","files":true,"audio":false,"clipboard":true,"input":false,"kind":"hosting"}}}}})",
       reply(2, Reply{session::Snapshot{Phase{Phase::Hosting{"p", words, {false, true, false, true}, false, {}}}}})},
      {R"({"Reply":{"id":3,"reply":{"Journal":{"x":1,"breaks":1,"total":2,"entries":[]}}}})",
       reply(3, Reply{session::Reading{{}, 2, 1}})},
  };
  for (const auto& c : cases) {
    auto message = read_outgoing_line(c.line);
    ASSERT_TRUE(message) << c.line << ": " << message.error().text();
    EXPECT_EQ(*message, c.message) << c.line;
  }
}

// Builds depth opening brackets followed by as many closing ones; nested_arrays(2) is "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BackendOutgoing, RejectionsNameTheFault) {
  // Shared start of a hosting phase with peer and words; each case below adds the rest with one
  // member missing, repeated or of the wrong type.
  const std::string hosting_without =
      R"({"Reply":{"id":1,"reply":{"Snapshot":{"phase":{"kind":"hosting","peer":"p","words":["a","b","c","d"],)";
  struct Case {
    std::string line;
    std::string error;  // without its position
  };
  // A variant that carries a payload cannot be a bare string, a unit variant cannot take a map,
  // and an object naming two variants is refused. id must be a non-negative integer. Both lists of
  // variant names are quoted in their declared order.
  const Case cases[] = {
      // Variants.
      {R"("Presence")", "invalid type: unit variant, expected newtype variant"},
      {R"("Reply")", "invalid type: unit variant, expected struct variant"},
      {R"({"CrashesSent":{}})", "invalid type: map, expected unit"},
      {R"({"Nope":1})", "unknown variant `Nope`, expected one of `Session`, `Presence`, `Unattended`, `Pins`, "
                        "`Settings`, `CrashesSent`, `Reply`"},
      {R"({"Reply":{"id":1,"reply":"Nope"}})",
       "unknown variant `Nope`, expected one of `Presence`, `Snapshot`, `Unattended`, `Identity`, `Pins`, "
       "`Journal`, `Settings`, `Report`, `Done`"},
      {R"({"Reply":{"id":1,"reply":"Report"}})", "invalid type: unit variant, expected newtype variant"},
      {R"({"Presence":{"online":true},"Pins":[]})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected enum Outgoing"},
      // Members.
      {R"({"Reply":{"reply":"Done"}})", "missing field `id`"},
      {R"({"Reply":{"id":1,"id":2,"reply":"Done"}})", "duplicate field `id`"},
      {R"({"Reply":{"id":-1,"reply":"Done"}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Reply":{"id":1.5,"reply":"Done"}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"Reply":5})", "invalid type: integer `5`, expected struct variant Outgoing::Reply"},
      {R"({"Reply":{"id":1,"reply":{"Report":5}}})", "invalid type: integer `5`, expected a string"},
      {R"({"Presence":{"id":null}})", "missing field `online`"},
      {R"({"Presence":{"online":"yes"}})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"Presence":[]})", "invalid type: sequence, expected struct Presence"},
      {R"({"Unattended":{"enabled":true}})", "missing field `askAnyway`"},
      {R"({"Unattended":"x"})", R"(invalid type: string "x", expected struct UnattendedStatus)"},
      {R"({"Settings":{"lockOnEnd":true,"lockOnEnd":true}})", "duplicate field `lockOnEnd`"},
      {R"({"Settings":null})", "invalid type: null, expected struct Settings"},
      {R"({"Pins":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"Reply":{"id":1,"reply":{"Identity":{"deviceKey":"k","dataDir":"d","logFile":"l"}}}})",
       "missing field `service`"},
      {R"({"Reply":{"id":1,"reply":{"Identity":0}}})", "invalid type: integer `0`, expected struct AgentIdentity"},
      {R"({"Reply":{"id":1,"reply":{"Snapshot":{}}}})", "missing field `phase`"},
      {R"({"Reply":{"id":1,"reply":{"Snapshot":[]}}})", "invalid type: sequence, expected struct Snapshot"},
      // Phases.
      {R"({"Reply":{"id":1,"reply":{"Snapshot":{"phase":"idle"}}}})",
       R"(invalid type: string "idle", expected internally tagged enum Phase)"},
      {R"({"Reply":{"id":1,"reply":{"Snapshot":{"phase":{"peer":"p"}}}}})", "missing field `kind`"},
      {R"({"Reply":{"id":1,"reply":{"Snapshot":{"phase":{"kind":"idle","kind":"idle"}}}}})",
       "duplicate field `kind`"},
      {R"({"Reply":{"id":1,"reply":{"Snapshot":{"phase":{"kind":"Hosting"}}}}})",
       "unknown variant `Hosting`, expected one of `idle`, `incoming`, `hosting`"},
      {hosting_without + R"("input":true,"clipboard":true,"audio":true,"up":true,"chat":[]}}}}})",
       "missing field `files`"},
      {hosting_without + R"("input":true,"clipboard":true,"audio":true,"files":true,"up":true}}}}})",
       "missing field `chat`"},
      {hosting_without + R"("input":true,"clipboard":true,"audio":true,"files":true,"up":true,"chat":[1]}}}}})",
       "invalid type: integer `1`, expected struct ChatLine"},
      {hosting_without + R"("input":true,"clipboard":true,"audio":true,"files":true,"up":true,"up":true,)"
                         R"("chat":[]}}}}})",
       "duplicate field `up`"},
      {R"({"Reply":{"id":1,"reply":{"Snapshot":{"phase":{"kind":"incoming","peer":"p","trust":"first",)"
       R"("words":["a","b","c","d"],"secondsLeft":3}}}}})",
       "missing field `unlocked`"},
      {R"({"Reply":{"id":1,"reply":{"Snapshot":{"phase":{"kind":"incoming","peer":"p","trust":"first",)"
       R"("words":["a","b","c"],"unlocked":true,"secondsLeft":3}}}}})",
       "invalid length 3, expected an array of length 4"},
      // A Reading is read whole with the line.
      {R"({"Reply":{"id":1,"reply":{"Journal":{"entries":[{"atMs":1,"prev":"","kind":"pinned","peer":"p"}],)"
       R"("total":1,"breaks":0}}}})",
       "missing field `intact`"},
      {R"({"Reply":{"id":1,"reply":{"Journal":{"entries":[],"total":1}}}})", "missing field `breaks`"},
      // Nested events fail the line.
      {R"({"Session":{"kind":"link"}})", "missing field `up`"},
      // The line as a whole.
      {R"({"Pins":[]} {"Pins":[]})", "trailing characters"},
      {R"({"Pins":[]}x)", "trailing characters"},
      {"{", "*"},
      {"{\"Presence\":{\"online\":true,\"x\":" + nested_arrays(126) + "}}", "recursion limit exceeded"},
  };
  // Errors inside nested values fail the whole line: a Journal entry missing intact, or a Session
  // event missing up. 126 arrays plus the two objects make 128 levels, one more than the reader
  // allows.
  for (const auto& c : cases) {
    auto message = read_outgoing_line(c.line);
    ASSERT_FALSE(message) << c.line;
    if (c.error != "*") {  // "*": a syntax error, in the parser's own words
      EXPECT_EQ(message.error().message(), c.error) << c.line;
    }
  }
}

// 127 levels is the deepest line that reads; the 126-array case above, at 128, is refused.
TEST(BackendOutgoing, NestingUpTo127LevelsIsRead) {
  // The line's own object, the payload's object and 125 arrays.
  auto message = read_outgoing_line("{\"Presence\":{\"online\":true,\"x\":" + nested_arrays(125) + "}}");
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(*message, (Outgoing{session::Presence{std::nullopt, true, std::nullopt}}));
}

// Indices follow the order quoted in the unknown-variant messages: Reply is seventh among outgoing
// variants, and Journal and Done are sixth and ninth among replies. Lookups are case-sensitive, so
// reply and Idle find nothing.
TEST(BackendOutgoing, NamesMapToTheirIndex) {
  EXPECT_EQ(outgoing_variant_of("Session"), 0u);
  EXPECT_EQ(outgoing_variant_of("Reply"), 6u);
  EXPECT_FALSE(outgoing_variant_of("reply"));
  EXPECT_EQ(reply_variant_of("Journal"), 5u);
  EXPECT_EQ(reply_variant_of("Done"), 8u);
  EXPECT_EQ(phase_kind_of("hosting"), 2u);
  EXPECT_FALSE(phase_kind_of("Idle"));
}

}  // namespace
}  // namespace zelk::backend
