// The agent: hosts the machine's engine and serves the local pipe.
//
// Requests of every served client go into the engine's one request channel;
// each engine output goes, through one broadcast of 256 messages, to every
// served client, except a reply, which goes only to the client whose query it
// answers. Each client's query ids are its own: the agent gives every query a
// fresh id on the way to the engine and puts the client's id back on the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "ipc/lines.hpp"
#include "ipc/pipe.hpp"
#include "logging/throttle.hpp"
#include "pipe/outgoing.hpp"
#include "pipe/request.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace zelk::agent {

inline constexpr std::string_view kTarget = "zelk_remote_app::agent";

// How many engine outputs a client may fall behind before it loses the oldest.
inline constexpr std::size_t kBroadcastRoom = 256;

// Bounds over all clients together (each client's line has its own bound,
// ipc::kMaxLineBytes): how many are served at once, and how many bytes their
// unfinished lines may hold.
inline constexpr std::size_t kMaxPipeClients = 64;
inline constexpr std::size_t kMaxHeldLineBytes = std::size_t{64} << 20;

// When the system has no descriptor or memory left for the next client, the
// server waits before it tries again: first this long, doubling up to the
// longest.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{50};
inline constexpr std::chrono::milliseconds kAcceptRetryLongest{1000};
// Such a spell is logged once: a failure starts a new spell (and a new line)
// only after this long without one.
inline constexpr std::chrono::seconds kStarvedSpellGap{60};

// One engine output as the clients share it.
using SharedOutgoing = std::shared_ptr<const session::Outgoing>;

// The agent's body; in normal operation it never finishes, and when it does it
// finishes with the error that ends the role.
// `blocking` is the runtime's pool for blocking jobs (the crash-report upload).
boost::asio::awaitable<Result<void>> run_agent(std::filesystem::path data_dir, runtime::BlockingPool blocking);

// Whether a client is served: it must run as root or as `console_uid`, the
// user this agent serves. A client whose account is unknown is not.
bool client_allowed(std::optional<std::uint32_t> client_uid, std::optional<std::uint32_t> console_uid);

// The user this agent serves besides root: its own account when it does not
// run as the machine's account, else the user at the console (none when
// nobody is signed in there).
std::optional<std::uint32_t> console_user_uid(bool local_system);

// The query ids the engine sees: unique among all clients of one agent.
// Shared by every client task; lock-free.
class QueryIds {
 public:
  std::uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

// What the pipe server works with besides the pipe.
struct Serving {
  runtime::Sender<session::Request> requests;    // the agent's own sending end
  runtime::Receiver<session::Outgoing> outgoing;  // the engine's output
  // Asked at each connection: the user served besides root.
  std::function<std::optional<std::uint32_t>()> console_uid;
  // Where time comes from (the waits before accepting again, the log
  // throttles); the process's real clock when null.
  runtime::Clock* clock = nullptr;
};

// What every client task of one server shares with the others and with the
// accept loop. Every member is thread-safe.
struct ClientsShared {
  ClientsShared(const boost::asio::any_io_executor& executor, runtime::Clock& clock)
      : over_budget(log::SharedWarning::make(executor, clock, kTarget, "pipe client dropped")),
        refused(log::SharedWarning::make(executor, clock, kTarget, "pipe client refused")),
        crowded(log::SharedWarning::make(executor, clock, kTarget, "pipe client refused: too many clients")) {}

  QueryIds ids;
  ipc::LineBudget budget{kMaxHeldLineBytes};
  std::atomic<std::size_t> served{0};  // client tasks running
  // Any local account may connect in a loop: these lines are throttled.
  std::shared_ptr<log::SharedWarning> over_budget;  // a line the shared budget could not hold
  std::shared_ptr<log::SharedWarning> refused;      // a client of an account not served
  std::shared_ptr<log::SharedWarning> crowded;      // a client over the limit of clients
};

// Serves the pipe from its first instance on: logs "agent serving …", starts
// the relay, then calls `start_engine`, then accepts clients until accepting
// fails, with that error.
boost::asio::awaitable<Result<void>> serve_pipe(ipc::pipe::Server server, Serving serving,
                                                std::move_only_function<void()> start_engine);

// Copies every engine output into the broadcast until the engine's output
// channel closes.
boost::asio::awaitable<void> relay_events(runtime::Receiver<session::Outgoing> outgoing,
                                          runtime::BroadcastSender<SharedOutgoing> clients);

// Serves one connected client until its input ends, a line is not a request,
// a write fails or the broadcast closes. Counts itself in `shared->served`
// from its start to its end.
boost::asio::awaitable<void> serve_pipe_client(ipc::pipe::Connection connection,
                                               runtime::BroadcastReceiver<SharedOutgoing> outgoing,
                                               runtime::Sender<session::Request> requests,
                                               std::shared_ptr<ClientsShared> shared);

}  // namespace zelk::agent
