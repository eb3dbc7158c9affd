// The engine seam: built from its channels, it takes requests until every
// sending end is gone.
#include "engine/engine.hpp"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "runtime/helpers.hpp"
#include "support/process.hpp"

namespace zelk::session {
namespace {

struct Channels {
  runtime::Sender<Request> requests;
  runtime::Receiver<Request> engine_requests;
  runtime::Sender<Outgoing> engine_outgoing;
  runtime::Receiver<Outgoing> outgoing;
};

Channels channels() {
  auto request_channel = runtime::unbounded_channel<Request>();
  auto outgoing_channel = runtime::unbounded_channel<Outgoing>();
  return {std::move(request_channel.first), std::move(request_channel.second),
          std::move(outgoing_channel.first), std::move(outgoing_channel.second)};
}

TEST(EngineSeam, TakesRequestsUntilEverySenderIsGone) {
  boost::asio::thread_pool blocking(1);
  auto c = channels();
  auto engine = start_engine("/nowhere", true, "wss://broker.example/v1/ws", std::move(c.engine_requests),
                             std::move(c.engine_outgoing), blocking.get_executor());
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->service());
  EXPECT_EQ(engine->broker_endpoint(), "wss://broker.example/v1/ws");
  EXPECT_EQ(engine->settings(), (Settings{false, false}));

  ASSERT_TRUE(c.requests.send(Request{Command{command::End{}}}));
  ASSERT_TRUE(c.requests.send(Request{QueryRequest{7, Query{query::Pins{}}}}));
  c.requests.close();

  boost::asio::io_context ctx;
  runtime::testing::run(ctx, run_engine(std::move(*engine)));
  // It answered nothing, and its output channel closed with it.
  auto left = c.outgoing.try_recv();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind, runtime::TryRecvError::Kind::closed);
}

TEST(EngineSeam, AMalformedSettingsFileStopsTheStart) {
  test::TempDir dir;
  std::ofstream(dir.path() / "settings.json") << "{\"lockOnEnd\":";
  boost::asio::thread_pool blocking(1);
  auto c = channels();
  auto engine = start_engine(dir.path(), false, "wss://broker.example/v1/ws", std::move(c.engine_requests),
                             std::move(c.engine_outgoing), blocking.get_executor());
  EXPECT_FALSE(engine);
}

TEST(EngineSeam, ADamagedJournalDoesNotStopTheStart) {
  test::TempDir dir;
  std::ofstream(dir.path() / "sessions.log", std::ios::binary) << "{\"atMs\":1,\xff broken\n";
  boost::asio::thread_pool blocking(1);
  auto c = channels();
  auto engine = start_engine(dir.path(), false, "wss://broker.example/v1/ws", std::move(c.engine_requests),
                             std::move(c.engine_outgoing), blocking.get_executor());
  ASSERT_TRUE(engine) << engine.error().text();
  EXPECT_EQ(engine->journal().tail(), sha256_hex("{\"atMs\":1,\xff broken"));
}

TEST(EngineSeam, CrashReportsOnStartTheSenderWhichEndsWithCrashesSent) {
  test::TempDir dir;
  std::ofstream(dir.path() / "settings.json") << "{\n  \"lockOnEnd\": false,\n  \"reportCrashes\": true\n}";
  boost::asio::thread_pool blocking(1);
  auto c = channels();
  auto engine = start_engine(dir.path(), false, "wss://broker.example/v1/ws", std::move(c.engine_requests),
                             std::move(c.engine_outgoing), blocking.get_executor());
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->settings().report_crashes);
  blocking.join();  // no crash folder: the run sends nothing and ends at once
  auto sent = c.outgoing.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::holds_alternative<Outgoing::CrashesSent>(sent->value));
}

}  // namespace
}  // namespace zelk::session
