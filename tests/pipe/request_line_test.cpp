/*
 * Feeds chunked text through an in-memory stream into read_request_line and checks what each line
 * yields: a request, end of input, or an error. read_all drives the coroutine on a fresh
 * io_context and stops at the first result that is not a request, so the last element is the
 * outcome under test.
 */
#include "pipe/request_line.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipc/memory_stream.hpp"
#include "runtime/helpers.hpp"

namespace zelk::ipc {
namespace {

namespace asio = boost::asio;
using runtime::testing::run;
using testing::MemoryStream;

// Returns every result up to and including the first one that is not a request. Chunk boundaries
// need not match line boundaries.
std::vector<RequestLine> read_all(std::vector<std::string> chunks) {
  MemoryStream stream(std::move(chunks));
  asio::io_context ctx;
  LineReader reader(stream);
  return run(ctx, [](LineReader& r) -> asio::awaitable<std::vector<RequestLine>> {
    std::vector<RequestLine> out;
    for (;;) {
      out.push_back(co_await read_request_line(r));
      if (!std::holds_alternative<session::Request>(out.back())) co_return out;
    }
  }(reader));
}

// Returns null when i is past the end or that result is not a request, so a test can ASSERT on it
// before dereferencing.
const session::Request* request_at(const std::vector<RequestLine>& got, std::size_t i) {
  return i < got.size() ? std::get_if<session::Request>(&got[i]) : nullptr;
}

// A CR before the line feed is accepted, and the empty line after it yields nothing. One request
// spans two chunks, and a final line without a line feed is still read before EndOfInput.
TEST(ReadRequestLine, ReadsRequestsUntilTheEndOfInput) {
  auto got = read_all({"{\"Command\":\"End\"}\r\n\n{\"Query\":{\"query\":\"Pins\",", "\"id\":7}}\n",
                       R"({"Command":{"SetLockOnEnd":true}})"});
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(request_at(got, 0));
  EXPECT_EQ(*request_at(got, 0), session::Request(session::Command(session::command::End{})));
  ASSERT_TRUE(request_at(got, 1));
  EXPECT_EQ(*request_at(got, 1),
            session::Request(session::QueryRequest{7, session::Query(session::query::Pins{})}));
  ASSERT_TRUE(request_at(got, 2));
  EXPECT_EQ(*request_at(got, 2),
            session::Request(session::Command(session::command::SetLockOnEnd{true})));
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(got[3]));
}

// One table entry for each way reading can end.
struct OutcomeCase {
  const char* name;
  std::vector<std::string> chunks;
  std::size_t outcome;  // index in RequestLine of the last outcome
  json::ErrorKind kind = json::ErrorKind::Custom;  // for a JSON error
  // A line of this many blanks goes first; built when the case runs, so that
  // the table costs nothing in the processes of other tests.
  std::size_t blank_line = 0;
};

class ReadRequestLineEnds : public ::testing::TestWithParam<OutcomeCase> {};

// The kind is compared only when the last result is a json::Error.
TEST_P(ReadRequestLineEnds, WithTheRightOutcome) {
  auto chunks = GetParam().chunks;
  if (GetParam().blank_line > 0) chunks.insert(chunks.begin(), std::string(GetParam().blank_line, ' ') + "\n");
  auto got = read_all(chunks);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().index(), GetParam().outcome);
  if (const auto* e = std::get_if<json::Error>(&got.back())) {
    EXPECT_EQ(e->kind(), GetParam().kind);
  }
}

// 124 arrays inside three object levels make 127 nesting levels, one below the limit that the
// 128_levels case reaches.
const std::string kDeepChat = [] {
  // The request's object, Chat's wrapper and Chat's members: three levels.
  return R"({"Command":{"Chat":{"text":"hi","deep":)" + std::string(124, '[') + std::string(124, ']') +
         "}}}";
}();

// Cases that give a JSON kind expect index 3. A line of only blanks is a syntax error rather than
// being skipped like an empty line. A line longer than kMaxLineBytes ends reading with the same
// index as empty input.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRequestLineEnds,
    ::testing::Values(
        OutcomeCase{"nothing_sent", {}, 1},
        OutcomeCase{"a_line_of_blanks", {"   \n"}, 3, json::ErrorKind::Syntax},
        OutcomeCase{"two_requests_on_one_line", {R"({"Command":"End"} {"Command":"End"})"}, 3,
                    json::ErrorKind::Trailing},
        OutcomeCase{"not_utf8", {"{\"Command\":{\"Chat\":{\"text\":\"\xC0\xAF\"}}}\n"}, 2},
        OutcomeCase{"not_a_request", {R"({"Command":"end"})"}, 3, json::ErrorKind::UnknownVariant},
        OutcomeCase{"an_over_long_line", {"{\"Command\":\"End\"}\n"}, 1, json::ErrorKind::Custom,
                    kMaxLineBytes + 1},
        OutcomeCase{"128_levels",
                    {R"({"Command":{"Chat":{"text":"hi","deep":)" + std::string(125, '[') +
                     std::string(125, ']') + "}}}\n"},
                    3, json::ErrorKind::RecursionLimit}),
    [](const auto& info) { return std::string(info.param.name); });

// At 127 levels the unknown "deep" field is parsed and dropped, leaving Chat with just its text.
TEST(ReadRequestLine, AcceptsALineOf127Levels) {
  auto got = read_all({kDeepChat});
  ASSERT_TRUE(request_at(got, 0));
  EXPECT_EQ(*request_at(got, 0), session::Request(session::Command(session::command::Chat{"hi"})));
}

// The password lands in the command's buffer and is read back through view().
TEST(ReadRequestLine, ReadsAPasswordIntoItsWipingBuffer) {
  auto got = read_all({R"({"Command":{"Unlock":{"password":"hunter2"}}})"});
  ASSERT_TRUE(request_at(got, 0));
  const auto& command = std::get<session::Command>(*request_at(got, 0));
  ASSERT_TRUE(std::holds_alternative<session::command::Unlock>(command));
  EXPECT_EQ(std::get<session::command::Unlock>(command).password.view(), "hunter2");
}

}  // namespace
}  // namespace zelk::ipc
