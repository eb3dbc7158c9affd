#include "support/agent_stand_in.hpp"

#include "ipc/lines.hpp"
#include "pipe/outgoing.hpp"
#include "pipe/request.hpp"

#ifdef _WIN32
#include "system/win.hpp"
#include "system/win32_support.hpp"

#include <sddl.h>
#endif

namespace zelk::test {
namespace {

// The agent's access rule with the owner the desktop trusts: on Windows the
// default owner of an elevated account (every account under Wine) is the
// Administrators group, which the desktop rightly refuses, so the stand-in
// names its own account.
Result<std::string> stand_in_sddl() {
  std::string sddl(ipc::pipe::security_for(false).sddl);
#ifdef _WIN32
  auto sid = system::win::process_user_sid();
  if (!sid) return fail(Error(sid.error()));
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid->data(), &text)) return fail(Error(system::win32::last_os_error()));
  const system::win32::LocalMemory owned(text);
  sddl = "O:" + system::win32::narrow(text) + sddl;
#endif
  return sddl;
}

std::string line_of(const session::Outgoing& outgoing) {
  std::string text;
  (void)session::write_outgoing(outgoing, text);
  return text;
}

// One writer per connection, so that replies and events never interleave.
boost::asio::awaitable<void> write_lines(std::shared_ptr<ipc::pipe::Connection> connection,
                                         runtime::Receiver<std::string> lines) {
  while (auto line = co_await lines.recv()) {
    if (!co_await ipc::write_line(*connection->stream, *line)) co_return;
  }
}

}  // namespace

AgentStandIn::AgentStandIn(std::string device_id) : device_id_(std::move(device_id)) {}

AgentStandIn::~AgentStandIn() {
  rt_.stop();
  rt_.join();
  // The server's socket belongs to the runtime's I/O context: it closes while
  // that still stands, not after the last member has gone.
  server_.reset();
}

Result<std::unique_ptr<AgentStandIn>> AgentStandIn::start(std::string device_id) {
  auto sddl = stand_in_sddl();
  if (!sddl) return fail(sddl.error());
  std::unique_ptr<AgentStandIn> stand_in(new AgentStandIn(std::move(device_id)));
  auto server = ipc::pipe::create_server_instance(ipc::pipe::kPipeName, ipc::pipe::Security{false, *sddl},
                                                  stand_in->rt_.executor());
  if (!server) return fail(Error(server.error()));
  stand_in->server_.emplace(std::move(*server));
  runtime::spawn(stand_in->rt_, stand_in->accept_loop());
  return stand_in;
}

void AgentStandIn::send_event(const session::Event& event) {
  session::Outgoing outgoing;
  outgoing.value = event;
  const std::string line = line_of(outgoing);
  const std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) (void)connection.send(line);
}

std::vector<session::command::Decide> AgentStandIn::decisions() {
  const std::lock_guard lock(mutex_);
  return decisions_;
}

std::size_t AgentStandIn::presence_answers() {
  const std::lock_guard lock(mutex_);
  return presence_answers_;
}

// Every connection is served: the desktop's probe comes first and goes at once.
boost::asio::awaitable<void> AgentStandIn::accept_loop() {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await server_->accept();
    if (!accepted) co_return;
    auto connection = std::make_shared<ipc::pipe::Connection>(std::move(*accepted));
    auto [tx, rx] = runtime::unbounded_channel<std::string>();
    {
      const std::lock_guard lock(mutex_);
      connections_.push_back(tx);
    }
    runtime::spawn(executor, write_lines(connection, std::move(rx)));
    runtime::spawn(executor, serve(connection, std::move(tx)));
  }
}

boost::asio::awaitable<void> AgentStandIn::serve(std::shared_ptr<ipc::pipe::Connection> connection,
                                                 runtime::Sender<std::string> lines) {
  ipc::LineReader reader(*connection->stream);
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line || !*line) co_return;
    auto request = session::parse_request(**line);
    if (!request) continue;
    if (const auto* command = std::get_if<session::Command>(&*request)) {
      if (const auto* decide = std::get_if<session::command::Decide>(command)) {
        const std::lock_guard lock(mutex_);
        decisions_.push_back(*decide);
      }
      continue;
    }
    const auto* query = std::get_if<session::QueryRequest>(&*request);
    if (!query || !std::holds_alternative<session::query::Presence>(query->query)) continue;
    session::Outgoing reply;
    reply.value = session::Outgoing::Reply{query->id, {session::Presence{device_id_, true, std::nullopt}}};
    (void)lines.send(line_of(reply));
    const std::lock_guard lock(mutex_);
    ++presence_answers_;
  }
}

}  // namespace zelk::test
