#include "ipc/lines.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "ipc/memory_stream.hpp"
#include "runtime/channel.hpp"
#include "runtime/helpers.hpp"

namespace zelk::ipc {
namespace {

namespace asio = boost::asio;
using runtime::testing::run;
using testing::EndlessStream;
using testing::MemoryStream;

// Every outcome until the end of input or the first error, each as one
// string: the line itself, "<end>", "<utf8 error>" or "<io error>".
std::vector<std::string> outcomes(ByteStream& stream) {
  asio::io_context ctx;
  LineReader reader(stream);
  return run(ctx, [](LineReader& r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto line = co_await r.next_line();
      if (!line) {
        out.push_back(line.error().kind == ReadError::Kind::InvalidUtf8 ? "<utf8 error>" : "<io error>");
        co_return out;
      }
      if (!*line) {
        out.push_back("<end>");
        co_return out;
      }
      out.emplace_back(**line);
    }
  }(reader));
}

struct LineCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

class LineRules : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRules, ReadsAsTheFramingSays) {
  MemoryStream stream(GetParam().chunks);
  EXPECT_EQ(outcomes(stream), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineRules,
    ::testing::Values(
        LineCase{"empty_stream_is_the_end", {}, {"<end>"}},
        LineCase{"a_line_in_pieces_is_gathered",
                 {R"({"Comm)", "and\":", "\"End\"}\n"},
                 {R"({"Command":"End"})", "<end>"}},
        LineCase{"several_lines_in_one_read", {"a\nb\nc\n"}, {"a", "b", "c", "<end>"}},
        LineCase{"crlf_loses_its_carriage_return", {"x\r\n"}, {"x", "<end>"}},
        LineCase{"carriage_return_and_line_feed_in_two_reads", {"x\r", "\n"}, {"x", "<end>"}},
        LineCase{"a_lone_carriage_return_stays", {"a\rb\n"}, {"a\rb", "<end>"}},
        LineCase{"only_one_carriage_return_goes", {"x\r\r\n"}, {"x\r", "<end>"}},
        LineCase{"empty_lines_are_skipped", {"\n\r\n\na\n\nb\n"}, {"a", "b", "<end>"}},
        LineCase{"a_line_of_blanks_is_not_empty", {"   \n"}, {"   ", "<end>"}},
        LineCase{"last_line_without_line_feed", {"a\nlast"}, {"a", "last", "<end>"}},
        LineCase{"last_line_with_only_a_carriage_return", {"last\r"}, {"last", "<end>"}},
        LineCase{"a_character_split_across_reads", {"\xC3", "\xA9\n"}, {"\xC3\xA9", "<end>"}},
        LineCase{"invalid_utf8_is_a_read_error", {"ok\n\xFF\xFE\n"}, {"ok", "<utf8 error>"}},
        LineCase{"a_surrogate_is_not_utf8", {"\xED\xA0\x80\n"}, {"<utf8 error>"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReader, AStreamErrorIsAReadError) {
  MemoryStream stream({"a\npart"}, OsError{32, "Broken pipe"});
  EXPECT_EQ(outcomes(stream), (std::vector<std::string>{"a", "<io error>"}));
}

TEST(LineReader, ReadsOnAfterALineThatIsNotUtf8) {
  MemoryStream stream({"\xFF\nnext\n"});
  asio::io_context ctx;
  LineReader reader(stream);
  auto first = run(ctx, reader.next_line());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "stream did not contain valid UTF-8");
  auto second = run(ctx, reader.next_line());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "next");
}

// The limit counts the text without its terminator.
struct LengthCase {
  const char* name;
  std::size_t length;
  const char* terminator;
  bool read;
};

class LineLimit : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LineLimit, OverTheLimitEndsTheInput) {
  const LengthCase& c = GetParam();
  MemoryStream stream({std::string(c.length, 'a') + c.terminator + "after\n"});
  asio::io_context ctx;
  LineReader reader(stream);
  auto line = run(ctx, reader.next_line());
  ASSERT_TRUE(line);
  if (c.read) {
    ASSERT_TRUE(*line);
    EXPECT_EQ((*line)->size(), c.length);
    auto after = run(ctx, reader.next_line());
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, "after");
  } else {
    EXPECT_FALSE(*line);
    // The connection is finished: the line after it is never read.
    auto again = run(ctx, reader.next_line());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineLimit,
    ::testing::Values(LengthCase{"exactly_the_limit", kMaxLineBytes, "\n", true},
                      LengthCase{"exactly_the_limit_with_crlf", kMaxLineBytes, "\r\n", true},
                      LengthCase{"one_byte_more", kMaxLineBytes + 1, "\n", false},
                      LengthCase{"one_byte_more_with_crlf", kMaxLineBytes + 1, "\r\n", false},
                      LengthCase{"far_more", kMaxLineBytes + 5 * kReadBufferBytes, "\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReader, StopsGatheringALineThatNeverEnds) {
  EndlessStream stream('a');
  asio::io_context ctx;
  LineReader reader(stream);
  auto line = run(ctx, reader.next_line());
  ASSERT_TRUE(line);
  EXPECT_FALSE(*line);
  // Not much more than the limit was taken from the stream.
  EXPECT_LE(stream.served(), kMaxLineBytes + 2 * kReadBufferBytes);
}

TEST(LineReader, ReadersSharingABudgetHoldNoMoreThanItAllTogether) {
  // Line buffers grow in powers of two: a line of 40,000 bytes takes 64 KiB.
  const std::string line(40'000, 'a');
  constexpr std::size_t kBuffer = 64 * 1024;
  auto budget = std::make_shared<LineBudget>(kBuffer + kBuffer / 2);
  asio::io_context ctx;

  MemoryStream first_stream({line + "\nnext\n"});
  auto first = std::make_unique<LineReader>(first_stream, budget);
  auto got = run(ctx, first->next_line());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), line.size());
  // A short line's buffer is kept for the next line, and still counts.
  EXPECT_EQ(budget->held(), kBuffer);

  MemoryStream second_stream({line + "\nnever read\n"});
  LineReader second(second_stream, budget);
  auto refused = run(ctx, second.next_line());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadError::Kind::OverBudget);
  EXPECT_EQ(refused.error().text(), "too much unfinished input is held for all clients");
  auto after = run(ctx, second.next_line());
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);  // the end of that client's input
  EXPECT_EQ(budget->held(), kBuffer);

  // What a reader held goes back when it ends.
  first.reset();
  EXPECT_EQ(budget->held(), 0u);
  MemoryStream third_stream({line + "\n"});
  {
    LineReader third(third_stream, budget);
    auto fits = run(ctx, third.next_line());
    ASSERT_TRUE(fits && *fits);
    EXPECT_EQ((*fits)->size(), line.size());
  }
  EXPECT_EQ(budget->held(), 0u);
}

TEST(LineReader, WipesALineOnceItIsUsed) {
  MemoryStream stream({"{\"password\":\"hunter2\"}\nnext\n"});
  asio::io_context ctx;
  LineReader reader(stream);
  auto line = run(ctx, reader.next_line());
  ASSERT_TRUE(line && *line);
  const std::string_view text = **line;
  const char* bytes = text.data();
  const std::size_t size = text.size();
  reader.wipe_line();
  // The buffer is still the reader's (it is kept for the next line).
  EXPECT_TRUE(std::all_of(bytes, bytes + size, [](char c) { return c == 0; }));
  auto next = run(ctx, reader.next_line());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "next");
}

TEST(WriteLine, WritesTheLineWithOneLineFeedAndWipesTheBuffer) {
  MemoryStream stream;
  asio::io_context ctx;
  std::string text = R"({"Command":{"Unlock":{"password":"hunter2"}}})";
  const std::string expected = text + "\n";
  auto written = run(ctx, write_line(stream, text));
  ASSERT_TRUE(written);
  EXPECT_EQ(stream.written(), expected);
  EXPECT_TRUE(text.empty());
  const std::string_view left(text.data(), expected.size());  // within the kept capacity
  EXPECT_EQ(left.find("hunter2"), std::string_view::npos);
}

// Over a real socket: a wait on the reader that loses a race to another
// source must not lose a byte, neither of a partial line nor of a line that
// had already come in whole.
class Abandoned : public ::testing::Test {
 protected:
  using Socket = asio::local::stream_protocol::socket;

  Abandoned() : stream_(Socket(ctx_)), peer_(ctx_) { asio::local::connect_pair(stream_.stream(), peer_); }

  void send(std::string_view bytes) { asio::write(peer_, asio::buffer(bytes.data(), bytes.size())); }

  asio::io_context ctx_;
  AsioByteStream<Socket> stream_;
  Socket peer_;
};

TEST_F(Abandoned, APartialLineIsCompletedOnTheNextWait) {
  using namespace asio::experimental::awaitable_operators;
  LineReader reader(stream_);
  auto [tx, rx] = runtime::unbounded_channel<int>();
  send(R"({"Command")");
  ASSERT_TRUE(tx.send(1));
  auto first = run(ctx_, [&]() -> asio::awaitable<std::size_t> {
    auto got = co_await (reader.wait_line() || rx.recv());
    co_return got.index();
  }());
  EXPECT_EQ(first, 1u);
  EXPECT_FALSE(reader.try_take_line());
  send(":\"End\"}\n");
  auto line = run(ctx_, reader.next_line());
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, R"({"Command":"End"})");
}

// Both sides of a race can finish before either's completion is seen; the
// loser's result is then thrown away. Waiting takes nothing, so every line
// still arrives, in order.
TEST_F(Abandoned, NoLineIsLostToTheOtherSide) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kLines = 200;
  std::string all;
  for (int i = 0; i < kLines; ++i) all += "line " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
  send(all);
  peer_.close();
  auto [tx, rx] = runtime::unbounded_channel<int>();
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(tx.send(i));
  tx.close();

  LineReader reader(stream_);
  auto got = run(ctx_, [&]() -> asio::awaitable<std::pair<std::vector<std::string>, int>> {
    std::vector<std::string> lines;
    int others = 0;
    for (int round = 0; round < 10 * kLines; ++round) {
      // Each side in turn is the one started first.
      const bool line_won = round % 2 == 0 ? (co_await (rx.recv() || reader.wait_line())).index() == 1
                                           : (co_await (reader.wait_line() || rx.recv())).index() == 0;
      if (!line_won) {
        ++others;
        continue;
      }
      auto line = reader.try_take_line();
      if (!line || !*line || !**line) break;
      lines.emplace_back(***line);
    }
    co_return std::pair{std::move(lines), others};
  }());
  EXPECT_GT(got.second, 0);  // the other side won some of the races
  ASSERT_EQ(got.first.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(got.first[i], "line " + std::to_string(i));
}

}  // namespace
}  // namespace zelk::ipc
