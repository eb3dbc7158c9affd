/*
 * Tests the reading and writing of pipe requests against fixed tables of texts. Each sample from
 * `request_samples()` must be written to its exact text by `write_request` and read back equal by
 * `parse_request`. Further tables list texts that must read as a given request, or fail with a
 * given error kind and message. The last tests check nesting depth, name-to-index lookup, that a
 * failed read keeps no password in its error, and random round trips over every variant.
 */
#include "pipe/request.hpp"

#include <random>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "pipe/request_samples.hpp"

namespace zelk::session {
namespace {

using testing::request_samples;
using testing::RequestSample;

// Compile-time checks that both password members are `SecretBuffer`, so a change of their type
// breaks the build instead of only the tests below.
static_assert(std::is_same_v<decltype(command::Unlock::password), SecretBuffer>);
static_assert(std::is_same_v<decltype(command::SetUnattended::password), SecretBuffer>);

// Writes one request into a fresh string through `json::Writer`. `finish()` must report success,
// so a writer left with an open object or array fails the calling test even when the text happens
// to compare equal.
std::string written(const Request& request) {
  std::string out;
  json::Writer w(out);
  write_request(request, w);
  EXPECT_TRUE(w.finish());
  return out;
}

// Each parameter is one named sample, and its `name` becomes the test name through the generator
// lambda in the instantiation.
class RequestForms : public ::testing::TestWithParam<RequestSample> {};

TEST_P(RequestForms, WriteExactlyAndReadBack) {
  // `make()` builds a fresh request on each call, so writing cannot change the value later
  // compared against the read result.
  const Request request = GetParam().make();
  // The written text must match byte for byte, which pins member order and spacing, not just
  // meaning.
  EXPECT_EQ(written(request), GetParam().text);
  // Reads the sample text rather than the written text, so a mismatch in writing and one in
  // reading are reported separately.
  auto read = parse_request(GetParam().text);
  ASSERT_TRUE(read) << read.error().text();
  // Needs `Request` to support `==`. Equality covers every member, including the query id.
  EXPECT_EQ(*read, request);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestForms, ::testing::ValuesIn(request_samples()),
                         [](const auto& info) { return std::string(info.param.name); });

// One text the reader must accept. `expected` is a plain function pointer, so only capture-free
// lambdas fit, and it builds the request each time it is compared.
struct AcceptCase {
  const char* name;
  const char* text;
  Request (*expected)();
};

class RequestAccepted : public ::testing::TestWithParam<AcceptCase> {};

// Only reading is checked here: these texts are valid but differ from what the writer produces, so
// they cannot round trip.
TEST_P(RequestAccepted, ReadsAs) {
  auto read = parse_request(GetParam().text);
  ASSERT_TRUE(read) << read.error().text();
  // `as_query` and `as_command` wrap a payload into a `Request`, the first with the given id.
  EXPECT_EQ(*read, GetParam().expected());
}

using testing::as_command;
using testing::as_query;

// Accepted variations: members of a query request may come in any order, and a unit variant may be
// written as a bare name or as an object whose value is null. Unknown members are skipped whatever
// their shape, even repeated. A Journal limit of zero is allowed. Blanks before and after the
// value are allowed. In the last case the escapes must be decoded to UTF-8, the two escapes in the
// surrogate range joining into one four-byte sequence.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestAccepted,
    ::testing::Values(
        AcceptCase{"members_in_any_order", R"({"Query":{"query":"Pins","id":7}})",
                   [] { return as_query(7, query::Pins{}); }},
        AcceptCase{"unit_command_with_null", R"({"Command":{"End":null}})",
                   [] { return as_command(command::End{}); }},
        AcceptCase{"unit_query_with_null", R"({"Query":{"id":2,"query":{"Settings":null}}})",
                   [] { return as_query(2, query::Settings{}); }},
        AcceptCase{"other_members_ignored",
                   R"({"Command":{"Decide":{"reason":{"x":[1,2]},)"
                   R"("grants":{"input":true,"clipboard":true,"audio":true,"files":true},"accept":false}}})",
                   [] { return as_command(command::Decide{false, Grants{true, true, true, true}}); }},
        AcceptCase{"other_members_of_the_query_request_ignored",
                   R"({"Query":{"id":1,"query":"Identity","extra":null,"extra":2}})",
                   [] { return as_query(1, query::Identity{}); }},
        AcceptCase{"journal_limit_zero", R"({"Query":{"id":7,"query":{"Journal":{"limit":0}}}})",
                   [] { return as_query(7, query::Journal{0}); }},
        AcceptCase{"blanks_around_the_value", " \t{\"Command\" : \"End\"}\r\n ",
                   [] { return as_command(command::End{}); }},
        AcceptCase{"escapes_are_decoded", R"({"Command":{"Unlock":{"password":"\u00e9\ud83d\ude00\n"}}})",
                   [] { return as_command(command::Unlock{SecretBuffer("\xC3\xA9\xF0\x9F\x98\x80\n")}); }}),
    [](const auto& info) { return std::string(info.param.name); });

// One text the reader must refuse. `kind` is always compared; `message` is compared only when it
// is not empty.
struct RejectCase {
  const char* name;
  const char* text;
  json::ErrorKind kind;
  // Exact message text, or an empty string when only the kind is checked.
  const char* message;
};

class RequestRejected : public ::testing::TestWithParam<RejectCase> {};

// Reads the text and expects a failure whose kind matches. The full error text is printed when the
// kinds differ.
TEST_P(RequestRejected, WithTheReadersError) {
  auto read = parse_request(GetParam().text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), GetParam().kind) << read.error().text();
  // Dereferences the first character, so an empty `message` means the case checks the kind alone.
  if (*GetParam().message) {
    EXPECT_EQ(read.error().message(), GetParam().message);
  }
}

using json::ErrorKind;

// Rejected texts, grouped by where they go wrong. A variant that carries data may not be given as
// a bare name, and the error says which form was expected. A request object with a second member
// fails as InvalidValue. When several fields are missing, the error names the first in field
// order: `{}` reports `id` for both Query and Connect. A negative id is InvalidValue, while a
// fraction and a value past 64 bits are InvalidType. Unknown variant names are matched
// case-sensitively, so `end` and `pins` fail. Text after the first value is Trailing, and text of
// blanks only is a Syntax error.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestRejected,
    ::testing::Values(
        // The request itself.
        RejectCase{"bare_command_name", R"("Command")", ErrorKind::InvalidType,
                   "invalid type: unit variant, expected newtype variant"},
        RejectCase{"bare_query_name", R"("Query")", ErrorKind::InvalidType,
                   "invalid type: unit variant, expected struct variant"},
        RejectCase{"unknown_request", R"({"Reply":{}})", ErrorKind::UnknownVariant,
                   "unknown variant `Reply`, expected `Command` or `Query`"},
        RejectCase{"request_not_an_object", "[1]", ErrorKind::InvalidType,
                   "invalid type: sequence, expected enum Request"},
        RejectCase{"second_member_of_the_request", R"({"Command":"End","x":1})", ErrorKind::InvalidValue, ""},
        RejectCase{"query_request_missing_both", R"({"Query":{}})", ErrorKind::MissingField, "missing field `id`"},
        RejectCase{"query_request_missing_query", R"({"Query":{"id":1}})", ErrorKind::MissingField,
                   "missing field `query`"},
        RejectCase{"query_request_duplicate_id", R"({"Query":{"id":1,"query":"Pins","id":1}})",
                   ErrorKind::DuplicateField, "duplicate field `id`"},
        RejectCase{"query_request_not_an_object", R"({"Query":[1,"Pins"]})", ErrorKind::InvalidType,
                   "invalid type: sequence, expected struct variant Request::Query"},
        RejectCase{"negative_id", R"({"Query":{"id":-1,"query":"Pins"}})", ErrorKind::InvalidValue,
                   "invalid value: integer `-1`, expected u64"},
        RejectCase{"fraction_id", R"({"Query":{"id":1.5,"query":"Pins"}})", ErrorKind::InvalidType,
                   "invalid type: floating point `1.5`, expected u64"},
        RejectCase{"id_beyond_64_bits", R"({"Query":{"id":18446744073709551616,"query":"Pins"}})",
                   ErrorKind::InvalidType, ""},
        // Commands.
        RejectCase{"command_needing_grants_as_a_name", R"({"Command":"Allow"})", ErrorKind::InvalidType,
                   "invalid type: unit variant, expected newtype variant"},
        RejectCase{"command_needing_members_as_a_name", R"({"Command":"Connect"})", ErrorKind::InvalidType,
                   "invalid type: unit variant, expected struct variant"},
        RejectCase{"unknown_command", R"({"Command":"end"})", ErrorKind::UnknownVariant,
                   "unknown variant `end`, expected one of `Connect`, `Decide`, `Allow`, `Unlock`, "
                   "`SetUnattended`, `AskAnyway`, `ClearUnattended`, `Answer`, `End`, `Closed`, "
                   "`SetLockOnEnd`, `SetReportCrashes`, `Push`, `Chat`, `Call`, `CallIce`"},
        RejectCase{"unit_command_with_a_value", R"({"Command":{"End":true}})", ErrorKind::InvalidType,
                   "invalid type: boolean `true`, expected unit"},
        RejectCase{"command_not_a_name_or_object", R"({"Command":5})", ErrorKind::InvalidType,
                   "invalid type: integer `5`, expected enum Command"},
        RejectCase{"missing_member", R"({"Command":{"Decide":{"accept":true}}})", ErrorKind::MissingField,
                   "missing field `grants`"},
        RejectCase{"missing_members_named_in_table_order", R"({"Command":{"Connect":{}}})",
                   ErrorKind::MissingField, "missing field `id`"},
        RejectCase{"duplicate_password", R"({"Command":{"Unlock":{"password":"a","password":"b"}}})",
                   ErrorKind::DuplicateField, "duplicate field `password`"},
        RejectCase{"struct_command_not_an_object", R"({"Command":{"Decide":[true]}})", ErrorKind::InvalidType,
                   "invalid type: sequence, expected struct variant Command::Decide"},
        RejectCase{"text_member_as_number", R"({"Command":{"Connect":{"id":1,"fingerprint":"f"}}})",
                   ErrorKind::InvalidType, "invalid type: integer `1`, expected a string"},
        RejectCase{"text_member_as_null", R"({"Command":{"Chat":{"text":null}}})", ErrorKind::InvalidType,
                   "invalid type: null, expected a string"},
        RejectCase{"flag_as_text", R"({"Command":{"SetLockOnEnd":"true"}})", ErrorKind::InvalidType,
                   "invalid type: string \"true\", expected a boolean"},
        RejectCase{"path_not_a_text", R"({"Command":{"Push":{"paths":["a",1]}}})", ErrorKind::InvalidType,
                   "invalid type: integer `1`, expected path string"},
        RejectCase{"paths_not_a_list", R"({"Command":{"Push":{"paths":"a"}}})", ErrorKind::InvalidType,
                   "invalid type: string \"a\", expected a sequence"},
        RejectCase{"bad_grants", R"({"Command":{"Allow":{"input":true}}})", ErrorKind::MissingField,
                   "missing field `clipboard`"},
        RejectCase{"unknown_call_kind", R"({"Command":{"Call":{"call":"ring","id":1}}})",
                   ErrorKind::UnknownVariant, ""},
        RejectCase{"second_member_of_a_command", R"({"Command":{"End":null,"Closed":null}})",
                   ErrorKind::InvalidValue, ""},
        // Queries.
        RejectCase{"query_needing_members_as_a_name", R"({"Query":{"id":7,"query":"Journal"}})",
                   ErrorKind::InvalidType, "invalid type: unit variant, expected struct variant"},
        RejectCase{"unknown_query", R"({"Query":{"id":7,"query":"pins"}})", ErrorKind::UnknownVariant,
                   "unknown variant `pins`, expected one of `Presence`, `Snapshot`, `Unattended`, "
                   "`Identity`, `Pins`, `ForgetPin`, `Journal`, `Settings`, `Report`"},
        RejectCase{"negative_limit", R"({"Query":{"id":7,"query":{"Journal":{"limit":-1}}}})",
                   ErrorKind::InvalidValue, "invalid value: integer `-1`, expected usize"},
        RejectCase{"limit_with_exponent", R"({"Query":{"id":7,"query":{"Journal":{"limit":1e2}}}})",
                   ErrorKind::InvalidType, ""},
        RejectCase{"report_missing_reason", R"({"Query":{"id":7,"query":{"Report":{"id":"1"}}}})",
                   ErrorKind::MissingField, "missing field `reason`"},
        RejectCase{"forget_pin_not_an_object", R"({"Query":{"id":7,"query":{"ForgetPin":"1"}}})",
                   ErrorKind::InvalidType, "invalid type: string \"1\", expected struct variant Query::ForgetPin"},
        // The text.
        RejectCase{"two_requests_on_one_line", R"({"Command":"End"}{"Command":"End"})", ErrorKind::Trailing,
                   "trailing characters"},
        RejectCase{"blanks_only", "   ", ErrorKind::Syntax, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The recursion limit counts every nesting level in the line, including the request's own objects,
// not just the levels inside the unknown member.
TEST(RequestReading, NestingCountsTheRequestsOwnObject) {
  // Builds a Chat command whose extra member holds `arrays` nested empty arrays. Three objects
  // enclose that member.
  auto line = [](int arrays) {
    return R"({"Command":{"Chat":{"text":"x","other":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}}";
  };
  auto deepest = parse_request(line(124));  // 3 objects + 124 arrays = 127 levels
  ASSERT_TRUE(deepest) << deepest.error().text();
  EXPECT_EQ(*deepest, as_command(command::Chat{"x"}));
  // With 125 arrays the depth reaches 128, one past the deepest accepted line, so reading must
  // stop with RecursionLimit.
  auto deeper = parse_request(line(125));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().kind(), ErrorKind::RecursionLimit);
}

// Name lookups return the position in the name tables: Connect is the first command (0), CallIce
// the sixteenth (15), and Report the ninth query (8).
TEST(RequestReading, MatchesVariantNamesToTheirIndex) {
  EXPECT_EQ(match_command_name("Connect"), 0u);
  EXPECT_EQ(match_command_name("CallIce"), 15u);
  EXPECT_EQ(match_query_name("Report"), 8u);
  // A command name is not a query name, so the query lookup fails with UnknownVariant.
  auto unknown = match_query_name("Connect");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::UnknownVariant);
}

// A password read before the failure must not travel on in the error.
TEST(RequestReading, AFailedReadCarriesNoPassword) {
  // Each text fails at a different point after the password was already read: a missing member, a
  // member of the wrong type, a duplicate password, broken syntax inside the object, and a second
  // request member.
  for (const char* text : {
           R"({"Command":{"SetUnattended":{"password":"hunter2-secret"}}})",
           R"({"Command":{"SetUnattended":{"password":"hunter2-secret","ask_anyway":"yes"}}})",
           R"({"Command":{"Unlock":{"password":"hunter2-secret","password":"hunter2-secret"}}})",
           R"({"Command":{"Unlock":{"password":"hunter2-secret","x":[1,}}})",
           R"({"Command":{"Unlock":{"password":"hunter2-secret"}},"Query":1})",
       }) {
    auto read = parse_request(text);
    ASSERT_FALSE(read) << text;
    // Searches the whole error text for the start of the password, so any echo of the value, even
    // in part, fails the test.
    EXPECT_EQ(read.error().text().find("hunter2"), std::string::npos) << read.error().text();
  }
}

// Random requests of every variant, texts with escapes and non-ASCII
// characters included, read back equal to what was written.
TEST(RequestRoundTrip, RandomRequestsReadBackEqual) {
  // A fixed seed makes every run build the same 2000 requests, so a failure can be reproduced.
  std::mt19937_64 rng(20240601);
  // Builds a string of up to 11 pieces. Pieces include a quote, a backslash, control characters,
  // multi-byte UTF-8 sequences and the empty string, so the writer's escaping and the reader's
  // decoding are both exercised.
  auto text = [&] {
    static constexpr const char* kPieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9",
                                              "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "/", "\t", ""};
    std::string out;
    // `rng() % 12` gives 0 to 11 pieces, so empty strings are produced as well.
    for (std::size_t n = rng() % 12; n > 0; --n) out += kPieces[rng() % std::size(kPieces)];
    return out;
  };
  auto flag = [&] { return rng() % 2 == 0; };
  auto grants = [&] { return Grants{flag(), flag(), flag(), flag()}; };
  // Picks one variant uniformly across all command and query names. Indices below the command
  // count map to commands in name-table order, the same order that `match_command_name` reports.
  auto make = [&]() -> Request {
    // A new variant added to a name table but not to the switches below would land in a wrong case
    // or in the last query case.
    const std::size_t which = rng() % (kCommandNames.size() + kQueryNames.size());
    switch (which) {
      case 0: return Command(command::Connect{text(), text()});
      case 1: return Command(command::Decide{flag(), grants()});
      case 2: return Command(command::Allow{grants()});
      case 3: return Command(command::Unlock{SecretBuffer(text())});
      case 4: return Command(command::SetUnattended{SecretBuffer(text()), flag()});
      case 5: return Command(command::AskAnyway{flag()});
      case 6: return Command(command::ClearUnattended{});
      case 7: return Command(command::Answer{text()});
      case 8: return Command(command::End{});
      case 9: return Command(command::Closed{});
      case 10: return Command(command::SetLockOnEnd{flag()});
      case 11: return Command(command::SetReportCrashes{flag()});
      // Push carries from zero to three paths, so an empty list is written and read too.
      case 12: {
        command::Push push;
        for (std::size_t n = rng() % 4; n > 0; --n) push.paths.push_back(text());
        return Command(std::move(push));
      }
      case 13: return Command(command::Chat{text()});
      // Call picks one of its four kinds at random, all sharing one random 32-bit id.
      case 14: {
        const auto id = static_cast<std::uint32_t>(rng());
        switch (rng() % 4) {
          case 0: return Command(command::Call{CallOffer{id, text(), flag()}});
          case 1: return Command(command::Call{CallAnswer{id, text()}});
          case 2: return Command(command::Call{CallMedia{id, flag(), flag()}});
          // `% 6` covers each of the six end reasons listed in the call reader's error message.
          default: return Command(command::Call{CallEnd{id, static_cast<CallEndReason>(rng() % 6)}});
        }
      }
      case 15: return Command(command::CallIce{});
      // Indices past the last command fall through to build a query.
      default: break;
    }
    // The query id uses the full 64-bit range, so ids above what a 32-bit or signed reader could
    // hold appear.
    const std::uint64_t id = rng();
    // The command count is subtracted, so query indices start at 0 in query-table order.
    switch (which - kCommandNames.size()) {
      case 0: return QueryRequest{id, query::Presence{}};
      case 1: return QueryRequest{id, query::Snapshot{}};
      case 2: return QueryRequest{id, query::Unattended{}};
      case 3: return QueryRequest{id, query::Identity{}};
      case 4: return QueryRequest{id, query::Pins{}};
      case 5: return QueryRequest{id, query::ForgetPin{text()}};
      // The Journal limit also takes any 64-bit value.
      case 6: return QueryRequest{id, query::Journal{rng()}};
      case 7: return QueryRequest{id, query::Settings{}};
      // Every index left over after the first eight query names builds a Report.
      default: return QueryRequest{id, query::Report{text(), text()}};
    }
  };
  // Each request is written and read back. The first mismatch stops the test and prints the line
  // that caused it.
  for (int i = 0; i < 2000; ++i) {
    const Request request = make();
    const std::string line = written(request);
    // Escaping must keep raw newlines out of the written text, so each request stays on a single
    // line.
    ASSERT_EQ(line.find('\n'), std::string::npos) << line;
    auto read = parse_request(line);
    ASSERT_TRUE(read) << read.error().text() << "\n" << line;
    // Compared after the read succeeded, so the whole value, secrets included, must survive the
    // round trip.
    ASSERT_EQ(*read, request) << line;
  }
}

}  // namespace
}  // namespace zelk::session
