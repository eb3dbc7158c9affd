// The engine seam: built from its channels, it takes requests until every
// sending end is gone.
#include "session/engine.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/helpers.hpp"

namespace zelk::session {
namespace {

TEST(EngineSeam, TakesRequestsUntilEverySenderIsGone) {
  auto [requests, engine_requests] = runtime::unbounded_channel<Request>();
  auto [engine_outgoing, outgoing] = runtime::unbounded_channel<Outgoing>();
  auto engine = start_engine("/nowhere", true, "wss://broker.example/v1/ws", std::move(engine_requests),
                             std::move(engine_outgoing));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->service());
  EXPECT_EQ(engine->broker_endpoint(), "wss://broker.example/v1/ws");

  ASSERT_TRUE(requests.send(Request{Command{command::End{}}}));
  ASSERT_TRUE(requests.send(Request{QueryRequest{7, Query{query::Pins{}}}}));
  requests.close();

  boost::asio::io_context ctx;
  runtime::testing::run(ctx, run_engine(std::move(*engine)));
  // It answered nothing, and its output channel closed with it.
  auto left = outgoing.try_recv();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind, runtime::TryRecvError::Kind::closed);
}

}  // namespace
}  // namespace zelk::session
