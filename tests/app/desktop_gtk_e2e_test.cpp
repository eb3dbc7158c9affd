// The built executable's GTK interface on a private X server, with an agent
// stand-in on the pipe: the board comes up with its title when the agent
// reports an incoming request.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cstdio>

#include "ipc/lines.hpp"
#include "ipc/pipe.hpp"
#include "pipe/outgoing.hpp"
#include "pipe/request.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/test_paths.hpp"
#include "support/xvfb.hpp"

namespace zelk {
namespace {

std::string window_tree(const std::string& display) {
  const std::string command = "DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

// Answers the Presence query with an ID and then reports an incoming request.
boost::asio::awaitable<void> serve(ipc::pipe::Connection connection_value) {
  auto* connection = &connection_value;
  ipc::LineReader reader(*connection->stream);
  bool told = false;
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line || !*line) co_return;
    auto request = session::parse_request(**line);
    if (!request) continue;
    const auto* query = std::get_if<session::QueryRequest>(&*request);
    if (!query || !std::holds_alternative<session::query::Presence>(query->query)) continue;
    std::string text;
    session::Outgoing reply;
    reply.value = session::Outgoing::Reply{query->id, {session::Presence{"123456789", true, std::nullopt}}};
    (void)session::write_outgoing(reply, text);
    co_await ipc::write_line(*connection->stream, text);
    if (told) continue;
    told = true;
    session::Outgoing incoming;
    incoming.value = session::Event{session::Event::Incoming{"987654321", "first", {"apple", "river", "stone", "cloud"}}};
    (void)session::write_outgoing(incoming, text);
    co_await ipc::write_line(*connection->stream, text);
  }
}

// Every connection is served: the desktop's probe comes first and goes at once.
boost::asio::awaitable<void> agent_stand_in(ipc::pipe::Server& server) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto connection = co_await server.accept();
    if (!connection) co_return;
    runtime::spawn(executor, serve(std::move(*connection)));
  }
}

TEST(DesktopGtk, TheBuiltExecutableShowsTheBoardForAnIncomingRequest) {
  test::TempDir tmp;
  test::Xvfb xvfb;
  const auto pipe_dir = tmp.path() / "pipe";
  std::filesystem::create_directories(pipe_dir);
  ::setenv("ZELK_PIPE_DIR", pipe_dir.c_str(), 1);
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  auto server = ipc::pipe::create_server_instance(ipc::pipe::kPipeName, ipc::pipe::security_for(false), rt.executor());
  ASSERT_TRUE(server) << server.error().text();
  runtime::spawn(rt, agent_stand_in(*server));

  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                         {"ZELK_DATA_DIR", (tmp.path() / "data").string()},
                                         {"ZELK_PIPE_DIR", pipe_dir.string()},
                                         {"DISPLAY", xvfb.display()},
                                         {"NO_AT_BRIDGE", "1"}};
  test::ChildProcess child(ZELK_REMOTE_EXE, {}, env, tmp.path());
  EXPECT_TRUE(test::eventually([&] {
    return window_tree(xvfb.display()).find("\"Incoming connection · Zelk Remote\"") != std::string::npos;
  })) << window_tree(xvfb.display()) << child.stderr_text();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  // The stand-in ends with the runtime, before its server goes.
  rt.stop();
  rt.join();
}

}  // namespace
}  // namespace zelk
