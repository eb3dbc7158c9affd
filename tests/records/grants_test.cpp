/*
 * Tests the JSON forms of `Grants` and `Call`. Writing is checked against exact texts in three
 * layouts for Grants and one tagged layout for each Call kind. Reading goes through parsed JSON
 * values, and tables of texts pin which inputs read and the exact message of each failure. Grants
 * are also read flattened out of an object holding other members. A Call is read back through the
 * pipe path: `read_tagged` checks the tag, then `read_flat_call` reads the remaining fields.
 */
#include "records/grants.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace zelk::session {
namespace {

// Takes any callable that writes into the writer, and returns the produced text. `finish()` must
// succeed, which catches callers that leave an object open.
std::string written(auto write) {
  std::string out;
  json::Writer w(out);
  write(w);
  EXPECT_TRUE(w.finish());
  return out;
}

// Field order is fixed as input, clipboard, audio, files in all three layouts. The tagged form
// puts its tag member first, and the entry form writes a `grants` member into an object the caller
// opened.
TEST(Grants, WrittenFormsAreExact) {
  const Grants g{.input = true, .clipboard = false, .audio = true, .files = false};
  EXPECT_EQ(written([&](json::Writer& w) { write_grants_fields(g, w); }),
            R"({"input":true,"clipboard":false,"audio":true,"files":false})");
  EXPECT_EQ(written([&](json::Writer& w) { write_grants_tagged(g, "type", "grant", w); }),
            R"({"type":"grant","input":true,"clipboard":false,"audio":true,"files":false})");
  EXPECT_EQ(written([&](json::Writer& w) {
              w.begin_object().member("accept", true);
              write_grants_entry(g, w);
              w.end_object();
            }),
            R"({"accept":true,"grants":{"input":true,"clipboard":false,"audio":true,"files":false}})");
}

// Shared by the Grants and Call tables. An empty `error` means the text must read successfully.
struct ReadCase {
  const char* name;
  const char* text;
  const char* error;  // empty when the text reads
};

class GrantsReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(GrantsReading, FollowsTheStrictRules) {
  // The text is first parsed into a JSON value, so a case whose text is not valid JSON fails here
  // instead of testing the reader.
  auto value = json::parse(GetParam().text);
  ASSERT_TRUE(value) << value.error().text();
  auto grants = read_grants(*value);
  // Only success is checked for readable cases, not the values read.
  if (std::string_view(GetParam().error).empty()) {
    ASSERT_TRUE(grants) << grants.error().text();
  } else {
    ASSERT_FALSE(grants);
    // Only the message is compared here, not the error kind.
    EXPECT_EQ(grants.error().message(), GetParam().error);
  }
}

// A member the reader does not know is skipped even when it holds nested values, and members may
// come in any order. When several fields are missing, the first in field order is named: input
// before files. Numbers and strings are not taken as booleans. A repeated name fails even when
// both values are the same.
INSTANTIATE_TEST_SUITE_P(
    Table, GrantsReading,
    ::testing::Values(
        ReadCase{"extra_member_ignored",
                 R"({"video":[1,{"x":null}],"files":true,"audio":false,"clipboard":true,"input":false})", ""},
        ReadCase{"missing_files", R"({"input":true,"clipboard":true,"audio":true})", "missing field `files`"},
        ReadCase{"missing_input_and_files_names_input", R"({"clipboard":true,"audio":true})",
                 "missing field `input`"},
        ReadCase{"number_is_not_a_boolean", R"({"input":1,"clipboard":true,"audio":true,"files":true})",
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{"text_is_not_a_boolean",
                 R"({"input":"true","clipboard":true,"audio":true,"files":true})",
                 "invalid type: string \"true\", expected a boolean"},
        ReadCase{"duplicate", R"({"input":true,"input":true,"clipboard":true,"audio":true,"files":true})",
                 "duplicate field `input`"},
        ReadCase{"not_an_object", R"(true)", "invalid type: boolean `true`, expected struct Grants"}),
    [](const auto& info) { return std::string(info.param.name); });

// The object reader is named after the enclosing variant, so its errors describe that variant.
TEST(Grants, FlatAmongOtherMembers) {
  auto value = json::parse(R"({"peer":"123","input":true,"clipboard":true,"audio":false,"files":true})");
  ASSERT_TRUE(value);
  json::ObjectReader r(*value, "struct variant Event::Hosting");
  // `required` takes `peer` from the object. `flatten` then hands the object to
  // `read_flat_grants`, so the four flags come from the same level as `peer` instead of a nested
  // object.
  auto peer = r.required<std::string>("peer");
  auto grants = r.flatten(read_flat_grants);
  // `finish()` must succeed before the results are trusted, since it reports any failure from the
  // reads above.
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(peer, "123");
  EXPECT_EQ(grants, (Grants{true, true, false, true}));
}

// 4294967295 is the largest 32-bit unsigned value, so the id written and read back uses the full
// range of a call id.
TEST(Call, EveryKindRoundTripsThroughItsWrittenForm) {
  const std::vector<std::pair<Call, std::string>> table = {
      {CallOffer{7, "v=0\r\n", true}, R"({"kind":"call","call":"offer","id":7,"sdp":"v=0\r\n","video":true})"},
      {CallAnswer{8, "a"}, R"({"kind":"call","call":"answer","id":8,"sdp":"a"})"},
      {CallMedia{9, false, true}, R"({"kind":"call","call":"media","id":9,"mic":false,"camera":true})"},
      {CallEnd{4294967295u, CallEndReason::Unsupported},
       R"({"kind":"call","call":"end","id":4294967295,"why":"unsupported"})"},
  };
  for (const auto& [call, text] : table) {
    // The tag member `kind` comes first, then the `call` member naming the kind, then that kind's
    // own fields in a fixed order.
    EXPECT_EQ(written([&](json::Writer& w) { write_call_tagged(call, "kind", "call", w); }), text);
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    // The pipe form: the call object alone, its tag anywhere.
    auto tagged = json::read_tagged(*value, "kind", std::array<std::string_view, 1>{"call"}, "event");
    ASSERT_TRUE(tagged);
    // `tagged->fields` holds the members left once the tag is consumed. The flat reader needs
    // `call` among them to choose the kind.
    auto flat = read_flat_call(tagged->fields);
    ASSERT_TRUE(flat) << flat.error().text();
    EXPECT_EQ(*flat, call);
  }
}

class CallReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CallReading, FollowsTheStrictRules) {
  auto value = json::parse(GetParam().text);
  ASSERT_TRUE(value) << value.error().text();
  // `read_call` reads the untagged object, in which `call` selects the kind.
  auto call = read_call(*value);
  if (std::string_view(GetParam().error).empty()) {
    ASSERT_TRUE(call) << call.error().text();
  } else {
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message(), GetParam().error);
  }
}

// The `call` member may come anywhere, even last. Members a kind does not use, such as `sdp` on an
// end, are ignored. Kind and reason names are lowercase and matched case-sensitively. An id must
// be an integer from 0 to 4294967295: a larger or negative value is an invalid value, and `1.0` is
// refused as a floating point even though it is whole. Repeats of the tag or of a field fail as
// duplicates.
INSTANTIATE_TEST_SUITE_P(
    Table, CallReading,
    ::testing::Values(
        ReadCase{"tag_last", R"({"id":1,"sdp":"x","video":false,"call":"offer"})", ""},
        ReadCase{"end_with_extra_sdp", R"({"call":"end","id":1,"why":"unsupported","sdp":"x"})", ""},
        ReadCase{"largest_id", R"({"call":"media","id":4294967295,"mic":true,"camera":true})", ""},
        ReadCase{"capital_kind", R"({"call":"Offer","id":1,"sdp":"x","video":false})",
                 "unknown variant `Offer`, expected one of `offer`, `answer`, `media`, `end`"},
        ReadCase{"unknown_reason", R"({"call":"end","id":1,"why":"cancelled"})",
                 "unknown variant `cancelled`, expected one of `hangup`, `declined`, `busy`, `missed`, "
                 "`failed`, `unsupported`"},
        ReadCase{"id_too_large", R"({"call":"answer","id":4294967296,"sdp":"x"})",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"negative_id", R"({"call":"answer","id":-1,"sdp":"x"})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"fractional_id", R"({"call":"answer","id":1.0,"sdp":"x"})",
                 "invalid type: floating point `1.0`, expected u32"},
        ReadCase{"two_sdp", R"({"call":"offer","id":1,"sdp":"a","sdp":"b","video":true})",
                 "duplicate field `sdp`"},
        ReadCase{"no_tag", R"({"id":1,"sdp":"x"})", "missing field `call`"},
        ReadCase{"two_tags", R"({"call":"end","call":"end","id":1,"why":"busy"})", "duplicate field `call`"},
        ReadCase{"missing_member", R"({"call":"media","id":1,"mic":true})", "missing field `camera`"},
        ReadCase{"not_an_object", R"("offer")",
                 "invalid type: string \"offer\", expected internally tagged enum Call"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::session
