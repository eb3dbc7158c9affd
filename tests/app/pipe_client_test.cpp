// The desktop's pipe client against an agent end the test holds: the owner
// check, the notices, line framing both ways, and reconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "desktop/pipe_client.hpp"
#include "ipc/lines.hpp"
#include "runtime/runtime.hpp"

namespace zelk::backend {
namespace {

using namespace std::chrono_literals;
using boost::asio::local::stream_protocol;

class PipeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test keeps the request sender and the outgoing receiver; the opposite ends wait in
    // request_rx_ and outgoing_tx_ until start() hands them to the client.
    auto [request_tx, request_rx] = runtime::unbounded_channel<session::Request>();
    auto [outgoing_tx, outgoing_rx] = runtime::unbounded_channel<session::Outgoing>();
    requests_ = std::move(request_tx);
    outgoing_ = std::move(outgoing_rx);
    request_rx_ = std::move(request_rx);
    outgoing_tx_ = std::move(outgoing_tx);
  }
  // Starts the client once the test has queued its first attempts.
  void start() {
    // Both channel ends are moved out here, so a second start() would pass moved-from ends. The
    // client's sleeps wait on clock_, which only the tests move forward.
    runtime::spawn(rt_, run_pipe_client(std::move(request_rx_), std::move(outgoing_tx_),
                                        [this] { return next_attempt(); }, clock_));
  }

  // The connector hands out the attempts the test queued, then Unreachable.
  PipeAttempt next_attempt() {
    // The lock guards queued_ and attempts_, because the test thread may still queue while the
    // client is already calling the connector.
    std::lock_guard lock(mutex_);
    ++attempts_;
    // Once the queue is empty every further attempt is Unreachable with ENOENT, so the client
    // keeps retrying rather than running out of attempts.
    if (queued_.empty()) return attempt::Unreachable{OsError::from_errno(ENOENT)};
    auto a = std::move(queued_.front());
    queued_.pop_front();
    return a;
  }
  void queue(PipeAttempt a) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(a));
  }
  // A connection whose other end (the agent's) the test keeps.
  stream_protocol::socket queue_connection() {
    // connect_pair joins the two sockets. The client gets ours, wrapped as its byte stream, and
    // the returned end plays the agent.
    stream_protocol::socket ours(rt_.executor());
    stream_protocol::socket theirs(rt_.executor());
    boost::asio::local::connect_pair(ours, theirs);
    queue(ipc::pipe::Connection{std::make_unique<ipc::AsioByteStream<stream_protocol::socket>>(std::move(ours)), {}});
    return theirs;
  }

  std::optional<session::Outgoing> next_outgoing() {
    // Polls up to 10,000 times at 1 ms, about ten seconds, then returns nullopt so that a missing
    // item fails the expectation instead of hanging.
    for (int i = 0; i < 10'000; ++i) {
      if (auto got = outgoing_.try_recv()) return std::move(*got);
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  std::optional<std::string> offline_reason() {
    auto got = next_outgoing();
    if (!got) return std::nullopt;
    const auto* presence = std::get_if<session::Presence>(&got->value);
    // A non-Presence item, an online presence or one carrying an id all become this fixed text,
    // which then fails the comparison with the expected reason.
    if (!presence || presence->online || presence->id) return std::string("not an offline presence");
    return presence->reason;
  }
  void wait_for_sleep() {
    // Waits until the client is sleeping on clock_, so the following advance() ends a sleep that
    // has already begun.
    for (int i = 0; i < 10'000 && clock_.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  }

  runtime::ManualClock clock_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
  runtime::Sender<session::Request> requests_;
  runtime::Receiver<session::Outgoing> outgoing_;
  runtime::Receiver<session::Request> request_rx_;
  runtime::Sender<session::Outgoing> outgoing_tx_;
  std::mutex mutex_;
  std::deque<PipeAttempt> queued_;
  int attempts_ = 0;
};

// Two Untrusted attempts each give the untrusted notice, one second apart; the third call finds
// the queue empty, gets Unreachable, and reports "waiting for the host service" instead.
TEST_F(PipeClientTest, AnUntrustedPipeIsRefusedEverySecondWithItsNotice) {
  queue(attempt::Untrusted{});
  queue(attempt::Untrusted{});
  start();
  EXPECT_EQ(offline_reason(), "the host service pipe is not trustworthy");
  wait_for_sleep();
  clock_.advance(1s);
  EXPECT_EQ(offline_reason(), "the host service pipe is not trustworthy");
  wait_for_sleep();
  clock_.advance(1s);
  EXPECT_EQ(offline_reason(), "waiting for the host service");
}

TEST_F(PipeClientTest, BusyPipesAreRetriedQuietly) {
  queue(attempt::Busy{});
  queue(attempt::Busy{});
  auto agent = queue_connection();
  start();
  // Each Busy attempt is followed by a 50 ms sleep; after two advances the third attempt gets the
  // connection. No notice may come first, or next_outgoing below would not return the Presence.
  for (int i = 0; i < 2; ++i) {
    wait_for_sleep();
    clock_.advance(50ms);
  }
  // Served: a line from the agent arrives as it is.
  const std::string line = "{\"Presence\":{\"id\":\"123456789\",\"online\":true,\"reason\":null}}\r\n\n";
  boost::asio::write(agent, boost::asio::buffer(line));
  auto got = next_outgoing();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<session::Presence>(got->value), (session::Presence{"123456789", true, std::nullopt}));
}

TEST_F(PipeClientTest, RequestsGoOutAsLinesInOrderAndTheAgentRestartIsNoticed) {
  // Sent before any connection: they wait and go out in order.
  ASSERT_TRUE(requests_.send(session::Request(session::Command(session::command::End{}))));
  ASSERT_TRUE(requests_.send(session::Request(session::QueryRequest{3, session::query::Snapshot{}})));
  auto agent = queue_connection();
  start();
  boost::asio::streambuf buffer;
  // read_until can read past the delimiter, so the loop keeps reading until Snapshot is in the
  // buffer. The whole buffer is then compared, which checks the order and the single-\n framing.
  boost::asio::read_until(agent, buffer, "}}\n");
  std::string received(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
  while (received.find("Snapshot") == std::string::npos) {
    boost::asio::read_until(agent, buffer, "\n");
    received.assign(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
  }
  EXPECT_EQ(received, "{\"Command\":\"End\"}\n{\"Query\":{\"id\":3,\"query\":\"Snapshot\"}}\n");

  // The agent goes away: the notice, then a new attempt after a second.
  auto again = queue_connection();
  agent.close();
  EXPECT_EQ(offline_reason(), "the host service restarted");
  wait_for_sleep();
  clock_.advance(1s);
  boost::asio::write(again, boost::asio::buffer(std::string("{\"Settings\":{\"lockOnEnd\":true,\"reportCrashes\":false}}\n")));
  auto got = next_outgoing();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<session::Settings>(got->value), (session::Settings{true, false}));
}

TEST_F(PipeClientTest, AMalformedLineDropsTheConnection) {
  auto agent = queue_connection();
  start();
  // An unknown top-level key counts as malformed: the client drops the connection and gives the
  // same notice as a restart.
  boost::asio::write(agent, boost::asio::buffer(std::string("{\"Nonsense\":1}\n")));
  EXPECT_EQ(offline_reason(), "the host service restarted");
}

}  // namespace
}  // namespace zelk::backend
