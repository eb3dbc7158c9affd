// Runs the built executable as an agent on a temporary data folder and talks
// to its pipe socket.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent.hpp"
#include "agent/unix_client.hpp"
#include "ipc/lines.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/test_broker.hpp"
#include "support/test_paths.hpp"
#include "pipe/outgoing.hpp"

namespace zelk {
namespace {

using test::ChildProcess;
using test::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kServing = "agent serving \\\\.\\pipe\\zelk-remote";

class AgentEndToEnd : public ::testing::Test {
 protected:
  AgentEndToEnd() {
    // Clients of other accounts must reach the socket.
    ::chmod(tmp_.path().c_str(), 0755);
  }

  // An agent with its own data folder `name`; all share the pipe folder.
  std::unique_ptr<ChildProcess> start(const std::string& name, std::map<std::string, std::string> env = {}) {
    const fs::path data = tmp_.path() / name;
    fs::create_directories(data);
    env.insert({{"PATH", "/usr/bin:/bin"},
                {"ZELK_DATA_DIR", data.string()},
                {"ZELK_PIPE_DIR", pipe_dir_.string()},
                {"ZELK_LOG", "debug"},
                // The machine's sealing key stays in the test's folder.
                {"ProgramData", (tmp_.path() / "programdata").string()}});
    return std::make_unique<ChildProcess>(test::kRemoteExe, std::vector<std::string>{"--agent"}, env, data);
  }

  std::string log_of(const std::string& name) { return test::read_file(tmp_.path() / name / "agent.log"); }

  std::size_t times_logged(const std::string& name, std::string_view text) {
    const std::string log = log_of(name);
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  }

  bool logged(const std::string& name, std::string_view text, std::size_t times = 1) {
    return times_logged(name, text) >= times;
  }

  // A new client's request reaches the engine (which logs each one).
  bool serves_a_new_client(const std::string& name) {
    const std::size_t before = times_logged(name, kEndHandled);
    test::UnixClient client(socket_path());
    return client.connected() && client.send("{\"Command\":\"End\"}\n") &&
           test::eventually([&] { return times_logged(name, kEndHandled) > before; });
  }
  static constexpr std::string_view kEndHandled = "request taken request=End";

  bool serving(const std::string& name, ChildProcess& child) {
    const auto started = test::eventually(
        "the agent " + name + " serving", [&] { return logged(name, kServing); }, test::allowing(test::kProgramStart));
    return started || (ADD_FAILURE() << started.message() << "\n" << child.stderr_text(), false);
  }

  fs::path socket_path() const { return pipe_dir_ / "zelk-remote"; }

  TempDir tmp_;
  fs::path pipe_dir_ = tmp_.path() / "pipe";
};

TEST_F(AgentEndToEnd, ServesRequestsAndDropsOnlyTheClientThatSendsAMalformedLine) {
  auto agent = start("a");
  ASSERT_TRUE(serving("a", *agent));

  test::UnixClient good(socket_path());
  ASSERT_TRUE(good.connected());
  ASSERT_TRUE(good.send("{\"Command\":\"End\"}\n"));
  ASSERT_TRUE(test::eventually([&] { return logged("a", "request taken request=End"); })) << log_of("a");

  test::UnixClient bad(socket_path());
  ASSERT_TRUE(bad.send("{\"Command\":\"end\"}\n"));
  EXPECT_TRUE(bad.closed_by_peer());

  // The first client is still served.
  ASSERT_TRUE(good.send("{\"Query\":{\"id\":1,\"query\":\"Pins\"}}\n"));
  EXPECT_TRUE(test::eventually([&] { return logged("a", "request taken request=Pins"); })) << log_of("a");
}

TEST_F(AgentEndToEnd, RefusesAClientOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  auto agent = start("a");
  ASSERT_TRUE(serving("a", *agent));
  // Nobody is signed in at a seat here, so only root is served.
  EXPECT_EQ(test::connect_as(65534, socket_path(), "{\"Command\":\"End\"}\n"), test::ForeignOutcome::Closed);
  EXPECT_TRUE(test::eventually([&] { return logged("a", "WARN zelk_remote_app::agent: pipe client refused uid=65534 count=1"); }))
      << log_of("a");
  EXPECT_FALSE(logged("a", "request taken"));

  // An account connecting in a loop cannot grow the log with it: at most a
  // line a second, each with the number of refusals it stands for.
  constexpr std::size_t kMore = 30;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kMore; ++i) {
    ASSERT_EQ(test::connect_as(65534, socket_path(), "{}\n"), test::ForeignOutcome::Closed);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  // The first line, then at most one a second (the one of this second too).
  EXPECT_LE(times_logged("a", "pipe client refused"), static_cast<std::size_t>(seconds) + 2) << log_of("a");
  EXPECT_TRUE(serves_a_new_client("a"));
}

TEST_F(AgentEndToEnd, RunningOutOfDescriptorsHoldsClientsBackWithoutEndingTheAgent) {
  auto agent = start("a");
  ASSERT_TRUE(serving("a", *agent));
  // Room for three more descriptors in the agent alone: the limit is the
  // fourth free number (the system hands out the lowest free one).
  std::set<int> open;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", agent->pid()))) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int free_seen = 0;
  int fd = 0;
  for (; free_seen < 4; ++fd) {
    if (!open.contains(fd)) ++free_seen;
  }
  rlimit limit{};
  ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(fd - 1);
  ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  constexpr std::string_view kStarved = "WARN zelk_remote_app::agent: pipe clients cannot be accepted for now";
  std::vector<std::unique_ptr<test::UnixClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<test::UnixClient>(socket_path()));
    ASSERT_TRUE(clients.back()->connected());
  }
  ASSERT_TRUE(test::eventually([&] { return logged("a", kStarved); })) << log_of("a");
  EXPECT_TRUE(logged("a", "error=Too many open files (os error 24)")) << log_of("a");
  // It goes on trying without a word more, and without ending.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(agent->wait(std::chrono::milliseconds(0))) << agent->stderr_text();

  clients.clear();
  EXPECT_TRUE(serves_a_new_client("a")) << log_of("a");
  EXPECT_EQ(times_logged("a", kStarved), 1u) << log_of("a");
}

TEST_F(AgentEndToEnd, ServesAtMostItsClientLimitAtOnce) {
  auto agent = start("a");
  ASSERT_TRUE(serving("a", *agent));
  std::vector<std::unique_ptr<test::UnixClient>> clients;
  for (std::size_t i = 0; i < agent::kMaxPipeClients; ++i) {
    clients.push_back(std::make_unique<test::UnixClient>(socket_path()));
    ASSERT_TRUE(clients.back()->connected());
  }
  test::UnixClient one_more(socket_path());
  ASSERT_TRUE(one_more.connected());
  EXPECT_TRUE(one_more.closed_by_peer());
  EXPECT_TRUE(test::eventually([&] {
    return logged("a", fmt::format("WARN zelk_remote_app::agent: pipe client refused: too many clients limit={} count=1",
                                   agent::kMaxPipeClients));
  })) << log_of("a");

  // A place that comes free is taken again, once the agent has seen its
  // client go; a newcomer before that is still refused.
  clients.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    const std::size_t before = times_logged("a", kEndHandled);
    test::UnixClient next(socket_path());
    ASSERT_TRUE(next.connected());
    if (!next.send("{\"Command\":\"End\"}\n")) continue;
    ASSERT_TRUE(test::eventually([&] { return times_logged("a", kEndHandled) > before || next.closed_now(); }));
    served = times_logged("a", kEndHandled) > before;
  }
  EXPECT_TRUE(served) << log_of("a");
}

TEST_F(AgentEndToEnd, DropsAClientWhoseUnfinishedLineOverrunsWhatAllClientsMayHold) {
  auto agent = start("a");
  ASSERT_TRUE(serving("a", *agent));
  // Lines just under the limit, never ended: more of them than the shared
  // budget holds.
  const std::string almost_a_line(ipc::kMaxLineBytes - 1, 'x');
  const std::size_t count = agent::kMaxHeldLineBytes / ipc::kMaxLineBytes + 2;
  std::vector<std::unique_ptr<test::UnixClient>> clients;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<test::UnixClient>(socket_path()));
    // A dropped client's send breaks: the agent stops reading long before
    // the socket could take the rest of the line.
    if (!clients.back()->send(almost_a_line)) ++dropped;
  }
  EXPECT_GE(dropped, 1u);
  EXPECT_TRUE(test::eventually([&] {
    return logged("a", "WARN zelk_remote_app::agent: pipe client dropped error=too much unfinished input is held for "
                       "all clients");
  })) << log_of("a");
  EXPECT_TRUE(serves_a_new_client("a")) << log_of("a");
}

TEST_F(AgentEndToEnd, ASecondAgentOnTheSameNameExitsWithTheSystemsError) {
  auto first = start("a");
  ASSERT_TRUE(serving("a", *first));

  auto second = start("b");
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(second->stderr_text(), "Address already in use (os error 98)\n");

  // The first one is untouched.
  test::UnixClient client(socket_path());
  ASSERT_TRUE(client.send("{\"Command\":\"End\"}\n"));
  EXPECT_TRUE(test::eventually([&] { return logged("a", "request taken request=End"); }));
}

TEST_F(AgentEndToEnd, AKilledAgentLeavesNothingThatBlocksTheNext) {
  auto first = start("a");
  ASSERT_TRUE(serving("a", *first));
  first->signal(SIGKILL);
  first->wait();
  ASSERT_TRUE(fs::exists(socket_path()));  // left behind

  auto next = start("b");
  ASSERT_TRUE(serving("b", *next));
  test::UnixClient client(socket_path());
  ASSERT_TRUE(client.send("{\"Command\":\"End\"}\n"));
  EXPECT_TRUE(test::eventually([&] { return logged("b", "request taken request=End"); }));
}

TEST_F(AgentEndToEnd, AStopSignalEndsTheAgentWhileACrashReportWaitsForItsAnswer) {
  test::HttpServer endpoint(test::HttpServer::Responder([](const test::HttpRequest&) {
    test::HttpResponse never;
    never.delivery = test::HttpResponse::Delivery::Never;
    return never;
  }));
  const fs::path data = tmp_.path() / "a";
  fs::create_directories(data / "crashes");
  test::write_file(data / "settings.json", R"({"lockOnEnd":false,"reportCrashes":true})");
  test::write_file(data / "crashes" / "1700000000-agent.txt", "zelk-remote 0.2.10 agent\npanicked\n");
  auto agent = start("a", {{"ZELK_BROKER_URL", fmt::format("ws://127.0.0.1:{}/ws", endpoint.port())}});
  ASSERT_TRUE(serving("a", *agent));
  ASSERT_TRUE(test::eventually([&] { return endpoint.requests().size() == 1; }));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_TRUE(logged("a", "crash report kept for later error=the report could not be sent: the request was stopped"))
      << log_of("a");
  EXPECT_TRUE(fs::exists(data / "crashes" / "1700000000-agent.txt"));
}

TEST_F(AgentEndToEnd, AStoppedAgentRemovesItsSocket) {
  auto agent = start("a");
  ASSERT_TRUE(serving("a", *agent));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_FALSE(fs::exists(socket_path()));
}

// The agent's engine with a broker: registration, the queries, unattended
// set-up and a setting kept across a restart, and the broker's coming and going.
class AgentWithBroker : public AgentEndToEnd {
 protected:
  std::unique_ptr<ChildProcess> start_agent() {
    auto agent = start("a", {{"ZELK_BROKER_URL", broker_.url()}});
    if (!serving("a", *agent)) return nullptr;
    return agent;
  }

  // The next message of the kind `variant` ("Reply" for the reply to `id`).
  std::optional<session::Outgoing> next(test::UnixClient& client, std::size_t variant, std::uint64_t id = 0) {
    while (auto line = client.read_line()) {
      auto message = backend::read_outgoing_line(*line);
      if (!message || message->value.index() != variant) continue;
      if (const auto* reply = std::get_if<session::Outgoing::Reply>(&message->value); reply && reply->id != id) continue;
      return std::move(*message);
    }
    return std::nullopt;
  }

  session::Reply ask(test::UnixClient& client, std::uint64_t id, std::string_view query) {
    EXPECT_TRUE(client.send(fmt::format("{{\"Query\":{{\"id\":{},\"query\":{}}}}}\n", id, query)));
    auto reply = next(client, 6, id);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << query << "\n" << log_of("a");
      return {};
    }
    return std::get<session::Outgoing::Reply>(reply->value).reply;
  }

  // The Presence replies until one says `online`.
  session::Presence presence_until(test::UnixClient& client, bool online) {
    session::Presence presence;
    EXPECT_TRUE(test::eventually([&] {
      presence = std::get<session::Presence>(ask(client, ++asked_, "\"Presence\"").value);
      return presence.online == online;
    })) << log_of("a");
    return presence;
  }

  test::TestBroker broker_;
  std::uint64_t asked_ = 100;
};

TEST_F(AgentWithBroker, RegistersAnswersKeepsItsStoresAndFollowsTheBroker) {
  auto agent = start_agent();
  ASSERT_TRUE(agent);
  test::UnixClient client(socket_path());
  ASSERT_TRUE(client.connected());
  const auto online = presence_until(client, true);
  ASSERT_TRUE(broker_.wait_registrations(1));
  EXPECT_EQ(online.id, broker_.records().registrations.at(0).id);

  // Every query answers in its form.
  EXPECT_TRUE(std::holds_alternative<session::Snapshot>(ask(client, 1, "\"Snapshot\"").value));
  EXPECT_EQ(std::get<session::UnattendedStatus>(ask(client, 2, "\"Unattended\"").value),
            (session::UnattendedStatus{}));
  const auto identity = std::get<session::AgentIdentity>(ask(client, 3, "\"Identity\"").value);
  EXPECT_EQ(identity.data_dir, (tmp_.path() / "a").string());
  EXPECT_EQ(std::get<session::Pins>(ask(client, 4, "\"Pins\"").value), session::Pins{});
  EXPECT_EQ(std::get<session::Reply::Done>(ask(client, 5, R"({"ForgetPin":{"id":"1"}})").value),
            session::Reply::Done{});
  EXPECT_EQ(std::get<session::Settings>(ask(client, 6, "\"Settings\"").value), session::Settings{});

  // Unattended access: refused when short, then on and saved.
  ASSERT_TRUE(client.send(R"({"Command":{"SetUnattended":{"password":"short","ask_anyway":false}}})" "\n"));
  auto status = next(client, 2);
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<session::UnattendedStatus>(status->value).error, "the password needs at least 8 characters");
  ASSERT_TRUE(client.send(R"({"Command":{"SetUnattended":{"password":"long enough","ask_anyway":true}}})" "\n"));
  status = next(client, 2);
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<session::UnattendedStatus>(status->value), (session::UnattendedStatus{true, true, std::nullopt}));
  EXPECT_TRUE(fs::exists(tmp_.path() / "a" / "unattended.bin"));
  ASSERT_TRUE(client.send(R"({"Command":{"SetLockOnEnd":true}})" "\n"));
  ASSERT_TRUE(next(client, 4));

  // The journal reads back the chain.
  const auto reading = std::get<session::Reading>(ask(client, 7, R"({"Journal":{"limit":10}})").value);
  ASSERT_EQ(reading.entries.size(), 2u);
  EXPECT_EQ(reading.breaks, 0u);
  EXPECT_TRUE(reading.entries[0].intact);

  // The broker cuts the link: offline with the reason, then online again.
  ASSERT_TRUE(broker_.drop(*online.id));
  const auto offline = presence_until(client, false);
  EXPECT_TRUE(offline.reason);
  EXPECT_EQ(presence_until(client, true).id, online.id);

  // A restarted agent loads the record and the setting.
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(), 0);
  fs::remove(tmp_.path() / "a" / "agent.log");  // "agent serving" must be the new agent's
  agent = start_agent();
  ASSERT_TRUE(agent);
  test::UnixClient again(socket_path());
  EXPECT_EQ(std::get<session::UnattendedStatus>(ask(again, 8, "\"Unattended\"").value),
            (session::UnattendedStatus{true, true, std::nullopt}));
  EXPECT_EQ(std::get<session::Settings>(ask(again, 9, "\"Settings\"").value), (session::Settings{true, false}));
}

}  // namespace
}  // namespace zelk
