// `make run`'s launcher: a host and a local viewer on one machine.
//
//   zelk-run-local <zelk-remote> <run-data folder>
//
// Unless ZELK_BROKER_URL is set it starts the test broker (the program
// beside this one) on 127.0.0.1, which starts a TURN relay (coturn) on the
// address the host binds and hands out short-lived credentials for it; then a
// viewer agent (`zelk-remote --agent` with its own data folder and pipe under
// the run-data folder), the host (the
// desktop application with the run-data folder as its data folder) and the
// viewer page's server, and prints the page's address. The host's sound comes
// from the PulseAudio server that answers, or from a daemon of the run's own
// with a null sink when none does. Everything stops when
// the host exits, when a helper dies, or on SIGINT / SIGTERM.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "desktop/pipe_client.hpp"
#include "ipc/pipe.hpp"
#include "local_viewer/bridge.hpp"
#include "local_viewer/viewer_page.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::test::ChildProcess;

std::atomic<bool> stopping{false};

void on_stop(int) { stopping = true; }

// This process's environment with `changes` applied.
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) env[name] = value;
  return env;
}

// Lines of a child's standard output whose first word is `word`, that word
// taken off.
std::vector<std::string> lines_after(const std::string& output, std::string_view word) {
  std::vector<std::string> found;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ') {
      found.push_back(line.substr(word.size() + 1));
    }
  }
  return found;
}

// A started helper with the name it is reported under.
struct Helper {
  std::string name;
  std::unique_ptr<ChildProcess> process;
};

// Asks each helper to stop, last started first, and gives each 5 s before
// it is killed.
void stop_all(std::vector<Helper>& helpers) {
  for (auto it = helpers.rbegin(); it != helpers.rend(); ++it) {
    if (it->process->wait(0ms)) continue;
    it->process->signal(SIGTERM);
    if (!it->process->wait(5s)) fmt::print(stderr, "the {} did not stop in time and is killed\n", it->name);
    it->process.reset();
  }
}

std::string tail(const std::string& text) { return text.size() > 2000 ? text.substr(text.size() - 2000) : text; }

// Whether a PulseAudio server answers this process's environment. The check
// never starts one: an autospawned daemon quits after 20 s without sound.
bool sound_server_answers(const fs::path& folder) {
  const fs::path config = folder / "client.conf";
  std::FILE* file = std::fopen(config.c_str(), "w");
  if (file == nullptr) return false;
  std::fputs("autospawn = no\n", file);
  std::fclose(file);
  ChildProcess pactl("/usr/bin/pactl", {"info"}, environment_with({{"PULSE_CLIENTCONFIG", config.string()}}),
                     folder / "check");
  const auto status = pactl.wait(10s);
  return status && *status == 0;
}

// The host's sound: the PulseAudio server that answers here, or else a daemon
// of this run's own (a null sink as its default playback device, no idle
// exit), added to `helpers`. Returns what the host's PULSE_SERVER is set to,
// empty for the server that answers; says in one line where the sound comes
// from.
std::optional<std::string> start_sound(const fs::path& folder, std::vector<Helper>& helpers) {
  fs::create_directories(folder / "check");
  if (sound_server_answers(folder)) {
    fmt::print("sound: the host captures the PulseAudio server that answers here (its default output)\n");
    return std::string();
  }
  const fs::path runtime = folder / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path socket = runtime / "native";
  fs::remove(socket);
  helpers.push_back({"sound server",
                     std::make_unique<ChildProcess>(
                         "/usr/bin/pulseaudio",
                         std::vector<std::string>{
                             "--daemonize=no", "--system=false", "-n", "--exit-idle-time=-1", "--disallow-exit",
                             "--use-pid-file=false", "--disable-shm=true", "--log-target=stderr",
                             "--load=module-null-sink sink_name=zelk_run sink_properties=device.description=zelk-run",
                             fmt::format("--load=module-native-protocol-unix socket={} auth-anonymous=1", socket.string())},
                         environment_with({{"HOME", folder.string()},
                                           {"XDG_RUNTIME_DIR", runtime.string()},
                                           {"XDG_CONFIG_HOME", (folder / "config").string()}}),
                         folder)});
  ChildProcess& daemon = *helpers.back().process;
  zelk::test::eventually([&] { return fs::exists(socket) || daemon.wait(0ms).has_value(); }, 30s);
  if (!fs::exists(socket)) {
    fmt::print(stderr, "the sound server did not start: {}\n", tail(daemon.stderr_text()));
    return std::nullopt;
  }
  const std::string server = "unix:" + socket.string();
  fmt::print("sound: no PulseAudio server answered, so the host captures one of its own; play into it with "
             "PULSE_SERVER={} paplay <file.wav>\n",
             server);
  return server;
}

int run(const fs::path& exe, const fs::path& run_data) {
  const fs::path tools = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path viewer_data = run_data / "viewer";
  const fs::path viewer_pipe = run_data / "viewer-pipe";
  const fs::path io = run_data / "helpers";
  for (const auto& folder :
       {viewer_data, viewer_pipe, io / "broker", io / "relay", io / "viewer", io / "host", io / "sound"}) {
    fs::create_directories(folder);
  }
  fs::permissions(viewer_pipe, fs::perms::owner_all, fs::perm_options::replace);

  std::vector<Helper> helpers;
  const auto sound = start_sound(io / "sound", helpers);
  if (!sound) {
    stop_all(helpers);
    return 1;
  }
  std::map<std::string, std::string> host_env{{"ZELK_DATA_DIR", run_data.string()}};
  if (!sound->empty()) host_env["PULSE_SERVER"] = *sound;
  const char* given = std::getenv("ZELK_BROKER_URL");
  std::string broker_url = given != nullptr ? given : "";
  const ChildProcess* broker = nullptr;
  if (broker_url.empty()) {
    helpers.push_back({"test broker", std::make_unique<ChildProcess>(tools / "zelk-test-broker",
                                                                     std::vector<std::string>{(io / "relay").string()},
                                                                     environment_with({}), io / "broker")});
    broker = helpers.back().process.get();
    if (!zelk::test::eventually([&] { return !lines_after(broker->stdout_text(), "broker").empty(); }, 10s)) {
      fmt::print(stderr, "the test broker did not start: {}\n", tail(broker->stderr_text()));
      stop_all(helpers);
      return 1;
    }
    broker_url = lines_after(broker->stdout_text(), "broker").front();
    fmt::print("test broker: {}\n", broker_url);
    // The broker says where its relay listens before it says where it does.
    for (const auto& relay : lines_after(broker->stdout_text(), "relay")) {
      if (relay.starts_with("none: ")) {
        fmt::print("relay: none, {}\n", relay.substr(6));
      } else {
        fmt::print(
            "relay: coturn listens on {} (UDP; it serves only the broker's credentials and relays only to this "
            "machine; its log in {})\n",
            relay, (io / "relay").string());
      }
    }
  }

  // The viewer agent keeps its pipe, stores and machine key in the run-data
  // folder, away from the machine's own agent.
  helpers.push_back({"viewer agent", std::make_unique<ChildProcess>(
                                         exe, std::vector<std::string>{"--agent"},
                                         environment_with({{"ZELK_DATA_DIR", viewer_data.string()},
                                                           {"ZELK_PIPE_DIR", viewer_pipe.string()},
                                                           {"ProgramData", (run_data / "viewer-machine").string()},
                                                           {"ZELK_BROKER_URL", broker_url}}),
                                         io / "viewer")});
  host_env["ZELK_BROKER_URL"] = broker_url;
  helpers.push_back({"host", std::make_unique<ChildProcess>(exe, std::vector<std::string>{}, environment_with(host_env),
                                                            io / "host")});
  fmt::print("host: {} (data folder {})\n", exe.string(), run_data.string());

  // The tool is the viewer agent's pipe client.
  ::setenv(std::string(zelk::ipc::pipe::kPipeDirVariable).c_str(), viewer_pipe.c_str(), 1);
  zelk::runtime::Runtime rt;
  auto [requests, requests_out] = zelk::runtime::unbounded_channel<zelk::session::Request>();
  auto [outgoing_in, outgoing] = zelk::runtime::unbounded_channel<zelk::session::Outgoing>();
  auto bridge = std::make_shared<zelk::tools::ViewerBridge>(requests, zelk::tools::new_page_key(),
                                                            std::string(zelk::tools::kViewerPage));
  auto viewer_id = std::make_shared<std::string>();
  auto viewer_id_mutex = std::make_shared<std::mutex>();
  const auto executor = boost::asio::make_strand(rt.executor());
  zelk::runtime::spawn(executor, [requests_out = std::move(requests_out), outgoing_in = std::move(outgoing_in),
                                  executor]() mutable {
    return zelk::backend::run_pipe_client(std::move(requests_out), std::move(outgoing_in),
                                          [executor] { return zelk::backend::connect_agent_pipe(executor); },
                                          zelk::runtime::default_clock());
  });
  zelk::runtime::spawn(boost::asio::make_strand(rt.executor()),
                       [outgoing = std::move(outgoing), bridge, viewer_id, viewer_id_mutex]() mutable
                       -> boost::asio::awaitable<void> {
                         while (auto message = co_await outgoing.recv()) {
                           const zelk::session::Presence* presence = std::get_if<zelk::session::Presence>(&message->value);
                           if (auto* reply = std::get_if<zelk::session::Outgoing::Reply>(&message->value)) {
                             presence = std::get_if<zelk::session::Presence>(&reply->reply.value);
                           }
                           if (presence != nullptr && presence->id) {
                             std::lock_guard lock(*viewer_id_mutex);
                             *viewer_id = *presence->id;
                           }
                           bridge->take(*message);
                         }
                       });
  (void)requests.send(zelk::session::Request{zelk::session::QueryRequest{1, zelk::session::query::Presence{}}});

  auto server = zelk::tools::PageServer::start(0, [bridge](const zelk::tools::PageRequest& r) { return bridge->handle(r); });
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().text());
    requests.close();
    stop_all(helpers);
    return 1;
  }
  // The key is part of the address: nobody else on this machine can use the page.
  fmt::print("\nTo watch this PC, open in a browser on this machine:\n  {}/?key={}\n"
             "and accept the request in the host's window. Ctrl-C stops everything.\n\n",
             (*server)->origin(), bridge->key());
  std::fflush(stdout);

  bool host_known = false;
  int code = 0;
  while (!stopping) {
    bool ended = false;
    for (auto& helper : helpers) {
      if (auto status = helper.process->wait(0ms)) {
        if (!stopping && (helper.name != "host" || *status != 0)) {
          fmt::print(stderr, "the {} ended ({}): {}\n", helper.name, *status, tail(helper.process->stderr_text()));
          code = 1;
        }
        ended = true;
      }
    }
    if (ended) break;
    // With our own broker, the host is the device that registered besides the viewer agent.
    if (broker != nullptr && !host_known) {
      std::string own;
      {
        std::lock_guard lock(*viewer_id_mutex);
        own = *viewer_id;
      }
      if (!own.empty()) {
        for (const auto& id : lines_after(broker->stdout_text(), "registered")) {
          if (id != own) {
            bridge->set_host_id(id);
            fmt::print("host device ID: {}\n", id);
            std::fflush(stdout);
            host_known = true;
            break;
          }
        }
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  fmt::print("stopping\n");
  requests.close();
  server->reset();
  stop_all(helpers);
  rt.stop();
  rt.join();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} <zelk-remote> <run-data folder>\n", argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_stop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  try {
    return run(fs::absolute(argv[1]), fs::absolute(argv[2]));
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}
