// The engine seam: built from its channels, it takes requests until every
// sending end is gone.
#include "engine/engine.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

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

// What stops the start names the file to mend, and a FIFO in a store's place
// is refused at once instead of holding the start for ever.
TEST(EngineSeam, AStoreThatStopsTheStartIsNamed) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void(const std::filesystem::path&)> make;
    const char* error;
  };
  const auto text = [](std::string content) {
    return [content](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << content; };
  };
  const auto fifo = [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const Case cases[] = {
      {"settings not JSON", "settings.json", text("x"),
       "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"settings too large", "settings.json", text(std::string(65 * 1024, ' ') + "{}"),
       "larger than 65536 bytes, the most this file may hold (os error 27)"},
      {"settings a FIFO", "settings.json", fifo, "not a regular file (os error 22)"},
      {"journal a FIFO", "sessions.log", fifo, "not a regular file (os error 22)"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    c.make(dir.path() / c.file);
    boost::asio::thread_pool blocking(1);
    auto ch = channels();
    auto engine = start_engine(dir.path(), false, "wss://broker.example/v1/ws", std::move(ch.engine_requests),
                               std::move(ch.engine_outgoing), blocking.get_executor());
    ASSERT_FALSE(engine) << c.what;
    EXPECT_EQ(engine.error().text(), (dir.path() / c.file).string() + ": " + c.error) << c.what;
  }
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
