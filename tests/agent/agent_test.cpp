// The agent's pipe server in process, with the test standing in for the
// engine: it takes the requests and produces the output.
#include "agent.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/unix_client.hpp"
#include "logging/throttle.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"
#include "support/warning_lines.hpp"
#include "system/memory.hpp"
#include "system/scoped_env.hpp"
#include "support/files.hpp"

namespace zelk::agent {
namespace {

namespace fs = std::filesystem;
using session::Outgoing;
using session::Request;

constexpr std::string_view kEnd = "{\"Command\":\"End\"}\n";

std::string text_of(const Outgoing& message) {
  std::string text;
  EXPECT_TRUE(session::write_outgoing(message, text));
  return text;
}

Outgoing presence(std::string id, std::string reason = {}) {
  return Outgoing{session::Presence{std::move(id), true, std::move(reason)}};
}

Outgoing reply(std::uint64_t id, std::vector<std::string> pins) {
  return Outgoing{Outgoing::Reply{id, session::Reply{session::Pins{std::move(pins)}}}};
}

TEST(AgentClients, ServedOnlyAsRootOrTheConsoleUser) {
  struct Case {
    std::optional<std::uint32_t> client, console;
    bool served;
  };
  const Case cases[] = {
      {0, 1000, true},                         // an administrator
      {1000, 1000, true},                      // the user at the console
      {1001, 1000, false},                     // another signed-in user
      {1001, std::nullopt, false},             // nobody at the console
      {0, std::nullopt, true},
      {std::nullopt, 1000, false},             // the system could not tell
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_allowed(c.client, c.console), c.served)
        << c.client.value_or(-1) << " " << c.console.value_or(-1);
  }
}

TEST(AgentClients, AnAgentOfAUserServesThatUser) {
  EXPECT_EQ(console_user_uid(false), ::geteuid());
}

class AgentServing : public ::testing::Test {
 protected:
  AgentServing() {
    env_.set(std::string(ipc::pipe::kPipeDirVariable), dir_.path().string());
    // Clients of other accounts must reach the socket.
    ::chmod(dir_.path().c_str(), 0755);
  }

  void start(std::optional<std::uint32_t> console_uid = std::nullopt, runtime::Clock* clock = nullptr) {
    auto server = ipc::pipe::create_server_instance(ipc::pipe::kPipeName, ipc::pipe::security_for(false),
                                                    rt_.executor());
    ASSERT_TRUE(server) << server.error().text();
    auto [requests, engine_requests] = runtime::unbounded_channel<Request>();
    auto [engine_outgoing, outgoing] = runtime::unbounded_channel<Outgoing>();
    requests_ = std::move(engine_requests);
    outgoing_ = std::move(engine_outgoing);
    Serving serving{std::move(requests), std::move(outgoing), [console_uid] { return console_uid; }, clock};
    serving_ = boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                                     serve_pipe(std::move(*server), std::move(serving), [] {}),
                                     boost::asio::use_future);
  }

  fs::path socket_path() const { return dir_.path() / "zelk-remote"; }

  // The next request the engine gets, within `limit`: the time the agent
  // takes to read and parse the line it comes in.
  std::optional<Request> next_request(std::chrono::milliseconds limit = test::allowing(test::kHandOff)) {
    std::optional<Request> got;
    const auto taken = test::eventually(
        "the next request",
        [&] {
          auto item = requests_.try_recv();
          if (item) got.emplace(std::move(*item));
          return got.has_value();
        },
        limit);
    if (!taken) ran_out_ = taken.message();
    EXPECT_TRUE(taken);
    return got;
  }

  void emit(Outgoing message) { ASSERT_TRUE(outgoing_.send(std::move(message))); }

  // A client that the agent has taken on: its first request reached the
  // engine, so it gets everything emitted from now on.
  std::unique_ptr<test::UnixClient> connect_served() {
    auto client = std::make_unique<test::UnixClient>(socket_path());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->send(kEnd));
    EXPECT_TRUE(next_request());
    return client;
  }

  test::TempDir dir_;
  testing::ScopedEnv env_;
  runtime::Receiver<Request> requests_;
  runtime::Sender<Outgoing> outgoing_;
  std::future<Result<void>> serving_;
  std::string ran_out_;  // the last wait that ran out, for a child to print
  runtime::Runtime rt_{runtime::RuntimeOptions{.workers = 2}};  // first to go: ends every task
};

TEST_F(AgentServing, EveryClientGetsEveryOutputInOrder) {
  start();
  auto a = connect_served();
  auto b = connect_served();
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    emit(presence(fmt::format("m{}", i)));
    expected.push_back(text_of(presence(fmt::format("m{}", i))));
  }
  for (auto* client : {a.get(), b.get()}) {
    for (const auto& line : expected) EXPECT_EQ(client->read_line(), line);
  }
}

TEST_F(AgentServing, AReplyGoesOnlyToTheAskerEvenWhenBothUseTheSameId) {
  start();
  auto a = connect_served();
  auto b = connect_served();
  const std::string query = "{\"Query\":{\"id\":7,\"query\":\"Pins\"}}\n";

  ASSERT_TRUE(a->send(query));
  auto from_a = next_request();
  ASSERT_TRUE(b->send(query));
  auto from_b = next_request();
  ASSERT_TRUE(from_a && from_b);
  const auto id_a = std::get<session::QueryRequest>(*from_a).id;
  const auto id_b = std::get<session::QueryRequest>(*from_b).id;
  EXPECT_NE(id_a, id_b);  // the engine can tell the two apart

  emit(reply(id_b, {"for b"}));
  emit(reply(id_a, {"for a"}));
  emit(reply(id_a, {"nobody asks twice"}));
  emit(presence("after"));

  EXPECT_EQ(a->read_line(), text_of(reply(7, {"for a"})));
  EXPECT_EQ(a->read_line(), text_of(presence("after")));
  EXPECT_EQ(b->read_line(), text_of(reply(7, {"for b"})));
  EXPECT_EQ(b->read_line(), text_of(presence("after")));
}

TEST_F(AgentServing, AMalformedLineDropsOnlyThatClient) {
  start();
  auto a = connect_served();
  auto b = connect_served();
  ASSERT_TRUE(b->send("{\"Command\":\"end\"}\n"));
  EXPECT_TRUE(b->closed_by_peer());

  ASSERT_TRUE(a->send("{\"Command\":{\"SetLockOnEnd\":true}}\n"));
  auto request = next_request();
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::holds_alternative<session::Command>(*request));
  emit(presence("still here"));
  EXPECT_EQ(a->read_line(), text_of(presence("still here")));
}

// The number in the id of a `presence` line.
int index_of(const std::string& line) {
  const auto at = line.find("\"id\":\"") + 6;
  return std::stoi(line.substr(at, line.find('"', at) - at));
}

TEST_F(AgentServing, RequestsAndOutputAtTheSameTimeLoseNothing) {
  start();
  auto client = connect_served();
  constexpr int kCount = 300;
  // Fewer than the broadcast holds, so that none may be skipped.
  constexpr int kOutputs = 200;
  // The client writes while the engine emits, so that both waits of the
  // client's task are often ready together.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kCount; ++i) {
      if (!client->send(fmt::format("{{\"Query\":{{\"id\":{},\"query\":\"Pins\"}}}}\n", i))) return false;
    }
    return true;
  });
  for (int i = 0; i < kOutputs; ++i) emit(presence(fmt::format("{}", i)));
  ASSERT_TRUE(writer.get());
  for (int i = 0; i < kCount; ++i) {
    auto request = next_request();
    ASSERT_TRUE(request) << "request " << i << " was lost";
    EXPECT_TRUE(std::holds_alternative<session::QueryRequest>(*request));
  }
  for (int i = 0; i < kOutputs; ++i) {
    auto line = client->read_line();
    ASSERT_TRUE(line) << "output " << i << " was lost";
    EXPECT_EQ(index_of(*line), i);
  }
}

TEST_F(AgentServing, AClientThatStopsReadingLosesTheOldestAndGoesOn) {
  start();
  auto slow = connect_served();
  auto fast = connect_served();
  // Big enough that the slow client's socket fills long before the end.
  constexpr int kCount = 1000;
  const std::string padding(8000, 'x');
  for (int i = 0; i < kCount; ++i) {
    emit(presence(fmt::format("{}", i), padding));
    // In step with the output: the other client is never behind.
    auto line = fast->read_line();
    ASSERT_TRUE(line);
    ASSERT_EQ(index_of(*line), i);
  }

  std::vector<int> seen;
  while (seen.empty() || seen.back() != kCount - 1) {
    auto line = slow->read_line();
    ASSERT_TRUE(line) << "after " << seen.size() << " lines";
    seen.push_back(index_of(*line));
  }
  const std::size_t kept = kBroadcastRoom;
  ASSERT_GT(seen.size(), kept);
  ASSERT_LT(seen.size(), static_cast<std::size_t>(kCount));  // some were lost
  // What it had taken before it fell behind, then the newest 256 in order.
  const std::size_t before = seen.size() - kept;
  for (std::size_t i = 0; i < before; ++i) EXPECT_EQ(seen[i], static_cast<int>(i));
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(seen[before + i], kCount - static_cast<int>(kept - i));

  // It goes on as any other client.
  emit(presence("next"));
  EXPECT_EQ(slow->read_line(), text_of(presence("next")));
}

struct ForeignCase {
  const char* name;
  std::uint32_t console_uid;
  test::ForeignOutcome outcome;
};

class AgentForeignClient : public AgentServing, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(AgentForeignClient, IsServedOnlyAsTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  start(GetParam().console_uid);
  auto outcome = std::async(std::launch::async, [&] { return test::connect_as(65534, socket_path(), kEnd); });
  if (GetParam().outcome == test::ForeignOutcome::GotLine) {
    ASSERT_TRUE(next_request());
    emit(presence("welcome"));
  }
  EXPECT_EQ(outcome.get(), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, AgentForeignClient,
    ::testing::Values(ForeignCase{"console_user", 65534, test::ForeignOutcome::GotLine},
                      ForeignCase{"another_user", 4242, test::ForeignOutcome::Closed}),
    [](const auto& info) { return std::string(info.param.name); });

// An account connecting in a loop gets a line at once and then at most one an
// interval; what a burst held back is written once its interval is over,
// without waiting for one more refusal, so the counts add up to every one.
// The process log is installed once, so this runs in a child.
TEST_F(AgentServing, EveryRefusalOfABurstIsCountedInTheThrottledLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::WarningLines& lines = test::WarningLines::install();
        // Lines and the sum of their counts.
        const auto refusals = [&] { return lines.counted("pipe client refused"); };
        runtime::ManualClock clock;
        start(std::nullopt, &clock);
        constexpr std::uint64_t kRefused = 100;
        for (std::uint64_t i = 0; i < kRefused; ++i) {
          if (test::connect_as(65534, socket_path(), kEnd) != test::ForeignOutcome::Closed) std::_Exit(2);
        }
        const bool first_at_once = refusals().first == 1 && refusals().second == 1;
        // The agent's timer for held-back lines is waiting on the clock.
        const bool waiting = test::eventually([&] { return clock.waiting() > 0; });
        clock.advance(log::kThrottleInterval);
        const bool counted = test::eventually([&] { return refusals().second == kRefused; });
        const bool bounded = refusals().first == 2;
        std::fputs(lines.all().c_str(), stderr);
        std::fprintf(stderr, "first_at_once=%d waiting=%d counted=%d bounded=%d\n", first_at_once, waiting, counted,
                     bounded);
        std::_Exit(first_at_once && waiting && counted && bounded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The time a line near the limit takes on a quiet machine, from the test's
// write to the request the engine gets: under the sanitizers the agent's
// reader and parser spend six to seven seconds on its 16 MiB alone on two
// cores, and up to twice that beside the second test program that CI runs on
// the same two cores.
constexpr std::chrono::milliseconds kLineNearTheLimit = std::chrono::seconds(16);

// Lines near the limit, and the requests read from them, go back to the
// system once handled: the allocator is left holding less free memory than
// one such line. (By default glibc serves every line after the first from
// its arenas and keeps them.) The allocator's setting is the process's, so
// this runs in a child.
TEST_F(AgentServing, LinesNearTheLimitLeaveNoFreeMemoryHeldOnceHandled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        system::return_large_blocks_on_free();  // as the agent's start does
        start();
        const std::string head = R"({"Command":{"Chat":{"text":")";
        const std::string tail = "\"}}}\n";
        const std::string line = head + std::string(ipc::kMaxLineBytes - head.size() - tail.size() + 1, 'x') + tail;
        test::UnixClient client(socket_path());
        // Writing, reading and parsing four such lines is the test's work:
        // one limit for the four, as one line may take longer than another.
        constexpr int kLines = 4;
        const auto until = std::chrono::steady_clock::now() + kLines * test::allowing(kLineNearTheLimit);
        const auto left = [&] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        };
        int handled = 0;
        bool stuck = !client.connected();
        while (!stuck && handled < kLines) {
          stuck = !(client.send(line) && next_request(left()));
          if (!stuck) ++handled;
        }
        // The client's reader has dropped its line buffer once it waits for the next line.
        const bool short_one = !stuck && client.send(kEnd) && next_request().has_value();
        const std::size_t held = ::mallinfo2().fordblks;
        std::fprintf(stderr, "long lines handled=%d of %d, short one=%d, free bytes held=%zu %s\n", handled, kLines,
                     short_one, held, ran_out_.c_str());
        std::_Exit(short_one && held < ipc::kMaxLineBytes / 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::agent
