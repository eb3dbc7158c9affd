/*
 * Checks the readers that turn a parsed Value into typed records and report a single fault as an
 * expectation text. An ObjectReader is built for a record, asked for each member through required,
 * optional, defaulted or flatten, and closed with finish, which returns the record or the first
 * fault; the member calls hand back plain values, so faults surface only through finish. Other
 * helpers read integers within their exact range, lists, fixed-length arrays and secrets, and
 * match_name, read_variant and read_tagged pick variants of externally and internally tagged
 * enums.
 */
#include "json/read.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace zelk::json {
namespace {

// Small records shaped like the program's messages, read the way their
// readers are meant to be written.
struct Grants {
  bool input = false;
  bool clipboard = false;
  bool audio = false;
  bool files = false;
};

// Takes the reader by value so callers may build it over a whole object, a payload or leftover
// Fields. The designated initializers run in order, so input is requested first, and finish(g)
// returns g only if no request faulted.
Result<Grants, Error> read_grants(ObjectReader r) {
  Grants g{.input = r.required<bool>("input"),
           .clipboard = r.required<bool>("clipboard"),
           .audio = r.required<bool>("audio"),
           .files = r.required<bool>("files")};
  return r.finish(g);
}

struct Monitor {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::optional<std::string> note;
  std::vector<std::uint32_t> watching;
  bool primary = false;
};

// Members are requested in a fixed order unrelated to their order in the text, and each result
// goes straight into m, leaving finish to choose between m and the fault.
Result<Monitor, Error> read_monitor(const Value& v) {
  ObjectReader r(v, "struct Monitor");
  Monitor m;
  m.id = r.required<std::uint32_t>("id");
  m.name = r.required<std::string>("name");
  m.x = r.required<std::int32_t>("x");
  m.note = r.optional<std::string>("note");
  m.watching = r.required<std::vector<std::uint32_t>>("watching");
  // An absent primary reads as false, but a present null is still a fault, as the table shows.
  m.primary = r.defaulted<bool>("primary", false);
  return r.finish(std::move(m));
}

// On a parse failure this records a test failure yet returns a default Value, so the calling check
// still runs.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? std::move(*v) : Value();
}

// The error text without its position, or "ok".
template <class T>
std::string outcome(const Result<T, Error>& r) {
  // message() lacks the " at line L column C" tail that text() adds, so table rows need no
  // positions.
  return r ? "ok" : r.error().message();
}

TEST(JsonRead, RecordRulesTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Unknown members are ignored even when repeated, but a known member may not repeat even as two
  // nulls. -0 counts as floating point and is shown as `-0.0`.
  const Case cases[] = {
      {R"({"id":1,"name":"a","x":-5,"watching":[0,1]})", "ok"},
      {R"({"watching":[],"x":0,"name":"a","id":1})", "ok"},
      {R"({"id":1,"name":"a","x":0,"watching":[],"extra":{"deep":[1,2]}})", "ok"},
      {R"({"id":1,"name":"a","x":0,"watching":[],"extra":1,"extra":2})", "ok"},
      {R"({"id":1,"name":"a","x":0,"watching":[],"note":null})", "ok"},
      {R"({"name":"a","x":0,"watching":[]})", "missing field `id`"},
      {R"({"x":0,"watching":[]})", "missing field `id`"},
      {R"({"id":1,"x":0,"watching":[]})", "missing field `name`"},
      {R"({"id":1,"name":"a","name":"b","x":0,"watching":[]})", "duplicate field `name`"},
      {R"({"id":1,"name":"a","x":0,"watching":[],"note":null,"note":null})",
       "duplicate field `note`"},
      {R"({"id":1,"name":"a","x":0,"watching":[],"primary":true,"primary":true})",
       "duplicate field `primary`"},
      {R"({"id":"1","name":"a","x":0,"watching":[]})",
       "invalid type: string \"1\", expected u32"},
      {R"({"id":1.0,"name":"a","x":0,"watching":[]})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":-0,"name":"a","x":0,"watching":[]})",
       "invalid type: floating point `-0.0`, expected u32"},
      {R"({"id":-1,"name":"a","x":0,"watching":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":4294967296,"name":"a","x":0,"watching":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":1,"name":null,"x":0,"watching":[]})", "invalid type: null, expected a string"},
      {R"({"id":1,"name":"a","x":2147483648,"watching":[]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":1,"name":"a","x":-2147483649,"watching":[]})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"id":1,"name":"a","x":0,"watching":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":1,"name":"a","x":0,"watching":[1,"2"]})",
       "invalid type: string \"2\", expected u32"},
      {R"({"id":1,"name":"a","x":0,"watching":[],"note":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":1,"name":"a","x":0,"watching":[],"primary":null})",
       "invalid type: null, expected a boolean"},
      {R"([1,"a",0,[]])", "invalid type: sequence, expected struct Monitor"},
      {R"("monitor")", "invalid type: string \"monitor\", expected struct Monitor"},
      {R"(true)", "invalid type: boolean `true`, expected struct Monitor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_monitor(parsed(c.text))), c.expected) << c.text;
  }
}

TEST(JsonRead, ReadsEveryMemberItIsGiven) {
  auto m = read_monitor(parsed(
      R"({"primary":true,"note":"left","watching":[3,4294967295],"x":-1920,"name":"é","id":7})"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->id, 7u);
  EXPECT_EQ(m->name, "é");
  EXPECT_EQ(m->x, -1920);
  EXPECT_EQ(m->note, "left");
  EXPECT_EQ(m->watching, (std::vector<std::uint32_t>{3, 4294967295u}));
  EXPECT_TRUE(m->primary);
}

// In the fourth row the second id is flagged at its key, which comes before the name fault later
// in the text.
TEST(JsonRead, TheFirstFaultInDocumentOrderWins) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // A later member's fault loses to an earlier one's, whatever the order
      // in which the reader asks for them.
      {R"({"watching":"x","id":"y","name":"a","x":0})", "invalid type: string \"x\", expected a sequence"},
      {R"({"name":1,"id":"y","x":0,"watching":[]})", "invalid type: integer `1`, expected a string"},
      // A faulty first occurrence comes before the repeat.
      {R"({"id":-1,"name":"a","id":1,"x":0,"watching":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":1,"id":-1,"name":5,"x":0,"watching":[]})", "duplicate field `id`"},
      // Missing members come after every member's own fault, in reading order.
      {R"({"x":"far","watching":[]})", "invalid type: string \"far\", expected i32"},
      {R"({"watching":[]})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_monitor(parsed(c.text))), c.expected) << c.text;
  }
}

TEST(JsonRead, ErrorsCarryThePositionOfTheFault) {
  const auto text = [](const char* json) {
    const Value v = parsed(json);
    // Building the reader directly and taking text() keeps the position in the result.
    return read_grants(ObjectReader(v, "struct Grants")).error().text();
  };
  // Column 27 is the 1 after "clipboard":, the last byte of the faulty value.
  EXPECT_EQ(text(R"({"input":true,"clipboard":1,"audio":true,"files":true})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 27");
  // A duplicate is placed at its key: column 21 is the closing quote of the second "input".
  EXPECT_EQ(text(R"({"input":true,"input":true})"), "duplicate field `input` at line 1 column 21");
  EXPECT_EQ(text("{\"input\":true,\n\"clipboard\":true,\"audio\":true}"),
            "missing field `files` at line 2 column 30");
}

TEST(JsonRead, IntegersHaveTheirExactRange) {
  struct Case {
    const char* text;
    std::string u8, u64, i32, i64;
  };
  // Columns are u8, u64, i32 and i64. A negative number is an invalid value for each unsigned
  // type, an integral float such as 1e2 is still a floating point fault shown as `100.0`, and a
  // string is never converted.
  const Case cases[] = {
      {"0", "ok", "ok", "ok", "ok"},
      {"255", "ok", "ok", "ok", "ok"},
      {"300", "invalid value: integer `300`, expected u8", "ok", "ok", "ok"},
      {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u64",
       "ok", "ok"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8", "ok",
       "invalid value: integer `18446744073709551615`, expected i32",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u8",
       "invalid value: integer `-9223372036854775808`, expected u64",
       "invalid value: integer `-9223372036854775808`, expected i32", "ok"},
      {"1.5", "invalid type: floating point `1.5`, expected u8",
       "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected i32",
       "invalid type: floating point `1.5`, expected i64"},
      {"1e2", "invalid type: floating point `100.0`, expected u8",
       "invalid type: floating point `100.0`, expected u64",
       "invalid type: floating point `100.0`, expected i32",
       "invalid type: floating point `100.0`, expected i64"},
      {"\"5\"", "invalid type: string \"5\", expected u8", "invalid type: string \"5\", expected u64",
       "invalid type: string \"5\", expected i32", "invalid type: string \"5\", expected i64"},
  };
  for (const auto& c : cases) {
    const Value v = parsed(c.text);
    EXPECT_EQ(outcome(read_integer<std::uint8_t>(v)), c.u8) << c.text;
    EXPECT_EQ(outcome(read_integer<std::uint64_t>(v)), c.u64) << c.text;
    EXPECT_EQ(outcome(read_integer<std::int32_t>(v)), c.i32) << c.text;
    EXPECT_EQ(outcome(read_integer<std::int64_t>(v)), c.i64) << c.text;
  }
  // The extremes read back exactly, while one past the u64 maximum was parsed as a float and so is
  // a type fault, not a range fault.
  EXPECT_EQ(read_integer<std::uint64_t>(parsed("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(read_integer<std::int64_t>(parsed("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(outcome(read_integer<std::uint64_t>(parsed("18446744073709551616"))),
            "invalid type: floating point `18446744073709551616.0`, expected u64");
}

TEST(JsonRead, CallersNameTheirOwnExpectations) {
  // expecting<T> swaps the type name in the expectation text, and list_of keeps the element
  // reader's text for a fault in any element.
  EXPECT_EQ(outcome(expecting<std::uint64_t>("usize")(parsed("-3"))),
            "invalid value: integer `-3`, expected usize");
  EXPECT_EQ(outcome(list_of(expecting<std::string>("path string"))(parsed(R"(["a",1])"))),
            "invalid type: integer `1`, expected path string");
  auto paths = list_of(expecting<std::string>("path string"))(parsed(R"(["a","b"])"));
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonRead, FixedLengthArrays) {
  // A short array and a long one give differently worded length faults, and in a short array a
  // faulty element is reported instead of the length.
  const auto words = array_of<4>([](const Value& v) { return read_string(v); });
  EXPECT_EQ(outcome(words(parsed(R"(["a","b","c","d"])"))), "ok");
  EXPECT_EQ(outcome(words(parsed(R"(["a","b","c"])"))),
            "invalid length 3, expected an array of length 4");
  EXPECT_EQ(outcome(words(parsed(R"(["a","b","c","d","e"])"))),
            "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(outcome(words(parsed(R"(["a",2,"c"])"))),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(outcome(words(parsed(R"("abcd")"))),
            "invalid type: string \"abcd\", expected an array of length 4");
  EXPECT_EQ((*words(parsed(R"(["a","b","c","d"])")))[3], "d");
  // Reading a std::array directly gives the same short-array text as array_of.
  EXPECT_EQ(outcome(read<std::array<std::string, 4>>(parsed(R"(["a","b"])"))),
            "invalid length 2, expected an array of length 4");
}

TEST(JsonRead, SecretsAreReadIntoWipingBuffers) {
  const Value v = parsed(R"({"password":"hunter2"})");
  ObjectReader r(v, "struct variant Command::Unlock");
  SecretBuffer password = r.required<SecretBuffer>("password");
  // finish() without a record only tells whether every requested member read without fault.
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(password.view(), "hunter2");
  EXPECT_EQ(outcome(read_secret(parsed("5"))), "invalid type: integer `5`, expected a string");
}

TEST(JsonRead, FlatRecordsTakeTheMembersLeftOver) {
  // A record with two members of its own and the grants standing flat.
  struct Hosting {
    std::string peer;
    bool up = false;
    Grants grants;
  };
  const auto read_hosting = [](const Value& v) -> Result<Hosting, Error> {
    ObjectReader r(v, "struct variant Phase::Hosting");
    Hosting h;
    h.peer = r.required<std::string>("peer");
    h.up = r.required<bool>("up");
    // flatten passes the members this record did not request, as Fields, to its callable, so the
    // grants members may sit between peer and up, and neither reader objects to the unknown x.
    h.grants = r.flatten([](Fields f) { return read_grants(ObjectReader(std::move(f))); });
    return r.finish(std::move(h));
  };
  auto h = read_hosting(parsed(
      R"({"input":true,"peer":"p","clipboard":false,"audio":true,"up":true,"files":false,"x":1})"));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->peer, "p");
  EXPECT_TRUE(h->grants.input);
  EXPECT_FALSE(h->grants.clipboard);
  EXPECT_TRUE(h->grants.audio);
  EXPECT_FALSE(h->grants.files);

  // A member missing from the flat record is reported like one of the outer record.
  EXPECT_EQ(outcome(read_hosting(parsed(R"({"peer":"p","up":true,"input":true})"))),
            "missing field `clipboard`");
  // The record's own faults come before those of the flat one.
  EXPECT_EQ(outcome(read_hosting(parsed(R"({"input":1,"peer":"p"})"))), "missing field `up`");
  // The repeated files is caught inside the flat record even though the outer reader never asks
  // for it.
  EXPECT_EQ(outcome(read_hosting(parsed(
                R"({"input":true,"clipboard":true,"audio":true,"files":true,"files":true,"peer":"p","up":true})"))),
            "duplicate field `files`");
}

TEST(JsonRead, DefaultedMembers) {
  const auto read_settings = [](const Value& v) -> Result<std::pair<bool, bool>, Error> {
    ObjectReader r(v, "struct Settings");
    std::pair<bool, bool> s{r.defaulted<bool>("lockOnEnd", false),
                            r.defaulted<bool>("reportCrashes", false)};
    return r.finish(s);
  };
  EXPECT_EQ(read_settings(parsed("{}")), (std::pair{false, false}));
  // The unknown online member is ignored and the absent lockOnEnd takes its default.
  EXPECT_EQ(read_settings(parsed(R"({"reportCrashes":true,"online":1})")), (std::pair{false, true}));
  EXPECT_EQ(outcome(read_settings(parsed(R"({"lockOnEnd":true,"lockOnEnd":true})"))),
            "duplicate field `lockOnEnd`");
  // A present null is not treated as absent: it is read as a boolean and fails.
  EXPECT_EQ(outcome(read_settings(parsed(R"({"lockOnEnd":null})"))),
            "invalid type: null, expected a boolean");
}

// match_name returns the index of a name in the list, or an error worded by the list's size: one
// name alone, two joined by or, three or more as a list, and a separate text for none.
TEST(JsonRead, UnknownVariantListsTheNames) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(match_name("x", one).error().message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(match_name("x", two).error().message(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(match_name("x", three).error().message(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(match_name("x", {}).error().message(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(match_name("b", three), 1u);
}

// An externally tagged enum with a unit, a newtype and a struct variant.
constexpr std::string_view kCommands[] = {"End", "Allow", "Decide"};

// Turns each outcome into a short text so one table can compare successes and faults alike.
std::string read_command(std::string_view text) {
  const Value v = parsed(text);
  // read_variant accepts a bare string naming the variant, or an object with a single key naming
  // it around its payload, and yields the index into kCommands.
  auto variant = read_variant(v, kCommands, "enum Command");
  if (!variant) return variant.error().message();
  switch (variant->index) {
    case 0: {
      // unit() succeeds for the string form or a null payload; any other payload is an invalid
      // type against unit.
      auto unit = variant->unit();
      return unit ? "End" : unit.error().message();
    }
    case 1: {
      // newtype hands the payload to the callable and refuses the bare string form.
      auto grants = variant->newtype(
          [](const Value& p) { return read_grants(ObjectReader(p, "struct Grants")); });
      return grants ? "Allow" : grants.error().message();
    }
    default: {
      // The variant itself is the reader's source, so the payload object's members are read; a
      // payload that is not an object is reported against the struct variant name.
      ObjectReader r(*variant, "struct variant Command::Decide");
      const bool accept = r.required<bool>("accept");
      // The grants result is not kept; the request only makes a missing or faulty grants member a
      // fault at finish.
      r.required("grants", [](const Value& p) { return read_grants(ObjectReader(p, "struct Grants")); });
      auto done = r.finish();
      return done ? (accept ? "Decide accept" : "Decide") : done.error().message();
    }
  }
}

TEST(JsonTagged, ExternallyTaggedForms) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const char* grants = R"({"input":true,"clipboard":true,"audio":false,"files":false})";
  const std::string allow = std::string(R"({"Allow":)") + grants + "}";
  const std::string decide = std::string(R"({"Decide":{"grants":)") + grants + R"(,"accept":true}})";
  // Fault rows cover the wrong payload for each kind, names that differ only in case, objects
  // without exactly one key and values that are neither string nor object.
  const Case cases[] = {
      {R"("End")", "End"},
      {R"({"End":null})", "End"},
      {allow.c_str(), "Allow"},
      {decide.c_str(), "Decide accept"},
      {R"({"End":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"End":{}})", "invalid type: map, expected unit"},
      {R"("Allow")", "invalid type: unit variant, expected newtype variant"},
      {R"("Decide")", "invalid type: unit variant, expected struct variant"},
      {R"({"Decide":5})", "invalid type: integer `5`, expected struct variant Command::Decide"},
      {R"({"Decide":{"accept":true}})", "missing field `grants`"},
      {R"({"Allow":{"input":true}})", "missing field `clipboard`"},
      {R"("end")", "unknown variant `end`, expected one of `End`, `Allow`, `Decide`"},
      {R"({"Stop":null})", "unknown variant `Stop`, expected one of `End`, `Allow`, `Decide`"},
      {R"({"End":null,"x":1})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected enum Command"},
      {R"(null)", "invalid type: null, expected enum Command"},
      {R"(["End"])", "invalid type: sequence, expected enum Command"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_command(c.text), c.expected) << c.text;
  }
}

constexpr std::string_view kKinds[] = {"link", "grants", "call"};
constexpr std::string_view kCalls[] = {"offer", "end"};

std::string read_event(std::string_view text) {
  const Value v = parsed(text);
  // read_tagged needs an object, matches the string in kind against kKinds and returns the index
  // with the remaining members as fields. The tag is judged first, so a bad tag hides faults in
  // other members.
  auto tagged = read_tagged(v, "kind", kKinds, "internally tagged enum Event");
  if (!tagged) return tagged.error().message();
  switch (tagged->index) {
    case 0: {
      ObjectReader r(std::move(tagged->fields));
      const bool up = r.required<bool>("up");
      auto done = r.finish();
      return done ? (up ? "link up" : "link down") : done.error().message();
    }
    case 1: {
      auto g = read_grants(ObjectReader(std::move(tagged->fields)));
      return g ? "grants" : g.error().message();
    }
    default: {
      // A record with its own tag standing flat in the tagged object.
      auto call = read_tagged(tagged->fields, "call", kCalls);
      if (!call) return call.error().message();
      ObjectReader r(std::move(call->fields));
      const auto id = r.required<std::uint32_t>("id");
      auto done = r.finish();
      // call->index is within kCalls because read_tagged matched the name against that list.
      return done ? "call " + std::string(kCalls[call->index]) + " " + std::to_string(id)
                  : done.error().message();
    }
  }
}

TEST(JsonTagged, InternallyTaggedForms) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A missing or repeated tag, a case mismatch and a non-string tag, judged against "variant
  // identifier", are all faults; unknown members beside the tag are ignored.
  const Case cases[] = {
      {R"({"kind":"link","up":true})", "link up"},
      {R"({"up":false,"kind":"link"})", "link down"},
      {R"({"kind":"link","up":true,"reason":"x"})", "link up"},
      {R"({"kind":"grants","input":true,"clipboard":true,"audio":true,"files":true})", "grants"},
      {R"({"kind":"call","call":"end","id":7,"why":"hangup"})", "call end 7"},
      {R"({"id":7,"call":"offer","kind":"call"})", "call offer 7"},
      {R"({"kind":"call","id":7})", "missing field `call`"},
      {R"({"kind":"call","call":"Offer","id":7})", "unknown variant `Offer`, expected `offer` or `end`"},
      {R"({"kind":"call","call":"end","call":"end","id":7})", "duplicate field `call`"},
      {R"({"up":true})", "missing field `kind`"},
      {R"({"kind":"link","kind":"link","up":true})", "duplicate field `kind`"},
      {R"({"kind":"Link","up":true})", "unknown variant `Link`, expected one of `link`, `grants`, `call`"},
      {R"({"kind":5,"up":true})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"link"})", "missing field `up`"},
      {R"({"kind":"grants","input":true,"clipboard":true,"audio":true})", "missing field `files`"},
      {R"("link")", "invalid type: string \"link\", expected internally tagged enum Event"},
      {R"([])", "invalid type: sequence, expected internally tagged enum Event"},
      // The tag is judged before any other member.
      {R"({"up":5,"kind":"nope"})", "unknown variant `nope`, expected one of `link`, `grants`, `call`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_event(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace zelk::json
