#include "agent.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "logging/log.hpp"
#include "pipe/request_line.hpp"
#include "runtime/runtime.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/wait.hpp"
#include "signal/endpoint.hpp"
#include "system/console.hpp"
#include "system/win.hpp"

namespace zelk::agent {
namespace {

// The runtime's workers behind the strand the agent's body runs on.
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& current) {
  auto& context = boost::asio::query(current, boost::asio::execution::context);
  return static_cast<boost::asio::io_context&>(context).get_executor();
}

// A strand of its own for a new task, so that it is not tied to the body's.
// A client's task needs one: its two waits share the reader's state.
boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& current) {
  return boost::asio::make_strand(runtime_executor(current));
}

// The queries one client has in flight: the engine's id to the client's own.
// Owned by the client's task.
class PendingQueries {
 public:
  explicit PendingQueries(QueryIds& ids) : ids_(ids) {}

  // The id the engine sees for the client's query `id`.
  std::uint64_t ask(std::uint64_t id) {
    const std::uint64_t engine_id = ids_.next();
    asked_.emplace(engine_id, id);
    return engine_id;
  }
  void forget(std::uint64_t engine_id) { asked_.erase(engine_id); }

  // The client's id for a reply with `engine_id`; none when another client asked.
  std::optional<std::uint64_t> answer(std::uint64_t engine_id) {
    const auto found = asked_.find(engine_id);
    if (found == asked_.end()) return std::nullopt;
    const std::uint64_t id = found->second;
    asked_.erase(found);
    return id;
  }

 private:
  QueryIds& ids_;
  std::unordered_map<std::uint64_t, std::uint64_t> asked_;
};

// The two things a client's task waits for.
struct FromClient {
  ipc::RequestLine line;
};
struct FromEngine {
  runtime::BroadcastItem<SharedOutgoing> item;
};
using ClientInput = std::variant<FromClient, FromEngine>;

// The client's next request or the next engine output, whichever comes first.
// Both waits only wait and take nothing, so the one that loses the race loses
// nothing (a wait that took its item would have it thrown away by asio's `||`
// when both finish in one turn). When both are ready the one to take is drawn
// at random, so neither side can starve the other.
boost::asio::awaitable<ClientInput> next_input(ipc::LineReader& reader,
                                               runtime::BroadcastReceiver<SharedOutgoing>& outgoing) {
  using namespace boost::asio::experimental::awaitable_operators;
  thread_local std::minstd_rand draw{std::random_device{}()};
  for (;;) {
    co_await (reader.wait_line() || runtime::wait_ready(outgoing));
    const bool client_first = draw() % 2 == 0;
    for (const bool client : {client_first, !client_first}) {
      if (client) {
        if (auto line = ipc::try_take_request_line(reader)) co_return FromClient{std::move(*line)};
      } else if (auto item = outgoing.try_take()) {
        co_return FromEngine{std::move(*item)};
      }
    }
  }
}

}  // namespace

bool client_allowed(std::optional<std::uint32_t> client_uid, std::optional<std::uint32_t> console_uid) {
  if (!client_uid) return false;
  return *client_uid == 0 || (console_uid && *client_uid == *console_uid);
}

std::optional<std::uint32_t> console_user_uid(bool local_system) {
  if (!local_system) return system::console::process_uid();
  return system::console::active_user_uid();
}

boost::asio::awaitable<void> relay_events(runtime::Receiver<session::Outgoing> outgoing,
                                          runtime::BroadcastSender<SharedOutgoing> clients) {
  // With no client connected the message is dropped: nobody gets it later.
  while (auto message = co_await outgoing.recv()) {
    clients.send(std::make_shared<const session::Outgoing>(std::move(*message)));
  }
}

boost::asio::awaitable<void> serve_pipe_client(ipc::pipe::Connection connection,
                                               runtime::BroadcastReceiver<SharedOutgoing> outgoing,
                                               runtime::Sender<session::Request> requests,
                                               std::shared_ptr<ClientsShared> shared) {
  // Also when the task is dropped unfinished (the runtime shutting down).
  struct Served {
    std::atomic<std::size_t>& count;
    ~Served() { count.fetch_sub(1, std::memory_order_relaxed); }
  } served{shared->served};
  ipc::ByteStream& stream = *connection.stream;
  ipc::LineReader reader(stream, std::shared_ptr<ipc::LineBudget>(shared, &shared->budget));
  PendingQueries pending(shared->ids);

  for (;;) {
    ClientInput input = co_await next_input(reader, outgoing);

    if (auto* from = std::get_if<FromClient>(&input)) {
      // The end of the input, a read error or a malformed line: the client is
      // let go without a reply. Only a line that the shared budget could not
      // hold is logged: it says the clients together hold too much.
      auto* request = std::get_if<session::Request>(&from->line);
      if (request == nullptr) {
        const auto* error = std::get_if<ipc::ReadError>(&from->line);
        if (error && error->kind == ipc::ReadError::Kind::OverBudget) {
          shared->over_budget->occurred({log::display("error", *error), log::value("limit", kMaxHeldLineBytes)});
        }
        co_return;
      }
      std::optional<std::uint64_t> engine_id;
      if (auto* query = std::get_if<session::QueryRequest>(request)) {
        engine_id = pending.ask(query->id);
        query->id = *engine_id;
      }
      // The engine has gone: the request is dropped and the client stays.
      if (!requests.send(std::move(*request)) && engine_id) pending.forget(*engine_id);
      continue;
    }

    auto& item = std::get<FromEngine>(input).item;
    // Fell behind by more than the broadcast holds: the overwritten messages
    // are skipped without notice.
    if (std::holds_alternative<runtime::Lagged>(item)) continue;
    if (std::holds_alternative<runtime::Closed>(item)) co_return;
    const SharedOutgoing& message = std::get<SharedOutgoing>(item);

    const session::Outgoing* to_write = message.get();
    std::optional<session::Outgoing> own_reply;
    if (const auto* reply = std::get_if<session::Outgoing::Reply>(&message->value)) {
      const auto id = pending.answer(reply->id);
      if (!id) continue;  // another client's answer
      own_reply.emplace(session::Outgoing{session::Outgoing::Reply{*id, reply->reply}});
      to_write = &*own_reply;
    }

    std::string text;
    text.reserve(128);
    if (!session::write_outgoing(*to_write, text)) co_return;
    // The whole line in one write, before anything else happens here.
    if (!co_await ipc::write_line(stream, text)) co_return;
  }
}

boost::asio::awaitable<Result<void>> serve_pipe(ipc::pipe::Server server, Serving serving,
                                                std::move_only_function<void()> start_engine) {
  const auto executor = co_await boost::asio::this_coro::executor;
  log::info(kTarget, fmt::format("agent serving {}", ipc::pipe::kPipeName),
            {log::display("path", server.path().string())});

  // The first receiver goes at once: a client gets only what is sent after
  // it connected.
  // (No structured bindings here: g++ 12 mishandles them in coroutines.)
  runtime::BroadcastSender<SharedOutgoing> clients = runtime::broadcast<SharedOutgoing>(kBroadcastRoom).first;
  runtime::spawn(task_executor(executor),
                 [outgoing = std::move(serving.outgoing), clients = clients]() mutable {
                   return relay_events(std::move(outgoing), std::move(clients));
                 });
  start_engine();

  runtime::Clock& clock = serving.clock != nullptr ? *serving.clock : runtime::default_clock();
  auto shared = std::make_shared<ClientsShared>(task_executor(executor), clock);
  std::chrono::milliseconds retry = kAcceptRetryFirst;
  // When an accept last found no descriptor or memory.
  std::optional<std::chrono::steady_clock::time_point> starved_at;
  for (;;) {
    auto connection = co_await server.accept();
    if (!connection) {
      if (!ipc::pipe::lacks_resources(connection.error())) co_return fail(Error(connection.error()));
      // Clients holding many connections must not end the agent: it waits
      // for some to go and tries again, saying so once per spell.
      const auto now = clock.now_mono();
      if (!starved_at || now - *starved_at >= kStarvedSpellGap) {
        log::warn(kTarget, "pipe clients cannot be accepted for now",
                  {log::display("error", connection.error())});
      }
      starved_at = now;
      runtime::Sleep pause = clock.sleep_for(retry);
      while (!pause.ready()) co_await runtime::wait_ready(pause);
      retry = std::min(retry * 2, kAcceptRetryLongest);
      continue;
    }
    retry = kAcceptRetryFirst;

    // A refused connection closes at the end of this pass.
    const auto uid = connection->peer.uid;
    if (!client_allowed(uid, serving.console_uid())) {
      shared->refused->occurred({uid ? log::value("uid", *uid) : log::display("uid", "unknown")});
      continue;
    }
    if (shared->served.load(std::memory_order_relaxed) >= kMaxPipeClients) {
      shared->crowded->occurred({log::value("limit", kMaxPipeClients)});
      continue;
    }
    shared->served.fetch_add(1, std::memory_order_relaxed);
    runtime::spawn(task_executor(executor), [connection = std::move(*connection),
                                             receiver = clients.subscribe(),
                                             requests = serving.requests, shared]() mutable {
      return serve_pipe_client(std::move(connection), std::move(receiver), std::move(requests), shared);
    });
  }
}

ZELK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<Result<void>> run_agent(std::filesystem::path data_dir, runtime::BlockingPool blocking) {
  // (No structured bindings here: g++ 12 mishandles them in coroutines.)
  auto request_channel = runtime::unbounded_channel<session::Request>();
  auto outgoing_channel = runtime::unbounded_channel<session::Outgoing>();

  auto engine = co_await session::start_engine(data_dir, /*service=*/true, signal::endpoint::broker_endpoint(),
                                               std::move(request_channel.second),
                                               std::move(outgoing_channel.first), std::move(blocking));
  if (!engine) co_return fail(engine.error());

  // An account that cannot be read counts as not the machine's.
  const bool local_system = system::win::is_local_system().value_or(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto server = ipc::pipe::create_server_instance(ipc::pipe::kPipeName, ipc::pipe::security_for(local_system),
                                                  runtime_executor(executor));
  if (!server) co_return fail(Error(server.error()));

  Serving serving{std::move(request_channel.first), std::move(outgoing_channel.second),
                  [local_system] { return console_user_uid(local_system); }};
  // Named, not a temporary of the co_await below: g++ 12 keeps such
  // temporaries across the suspension badly, and this one owns the engine.
  std::move_only_function<void()> start_engine_task =
      [engine = std::move(*engine), engine_executor = task_executor(executor)]() mutable {
        runtime::spawn(engine_executor, [engine = std::move(engine)]() mutable {
          return session::run_engine(std::move(engine));
        });
      };
  auto served = co_await serve_pipe(std::move(*server), std::move(serving), std::move(start_engine_task));
  co_return served;
}
ZELK_ASIO_FRAME_WARNING_ON

}  // namespace zelk::agent
