// The desktop side of the agent's pipe: requests out as lines of JSON,
// `Outgoing` lines back, an owner check before anything is exchanged, and
// reconnection for as long as the process lives.
#pragma once

#include <functional>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "ipc/pipe.hpp"
#include "pipe/outgoing.hpp"
#include "pipe/request.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace zelk::backend {

inline constexpr std::string_view kTarget = "zelk_remote_app::backend";
inline constexpr std::string_view kWaitingForService = "waiting for the host service";
inline constexpr std::string_view kPipeNotTrustworthy = "the host service pipe is not trustworthy";
inline constexpr std::string_view kServiceRestarted = "the host service restarted";

// One attempt to open the agent's pipe.
namespace attempt {
struct Busy {};        // every instance is taken: try again shortly
struct Untrusted {};   // served by an account that is neither the machine's nor ours
struct Unreachable {   // missing, or cannot be opened
  OsError error;
};
}  // namespace attempt
using PipeAttempt = std::variant<ipc::pipe::Connection, attempt::Busy, attempt::Untrusted, attempt::Unreachable>;
using PipeConnector = std::function<PipeAttempt()>;

// Opens the agent's pipe with its I/O on `executor` and checks its owner.
PipeAttempt connect_agent_pipe(const boost::asio::any_io_executor& executor);
// Whether the pipe opens (or every instance of it is busy): an agent serves it.
bool pipe_answers();

// Pushes an offline `Presence` with `text` as its reason; dropped when the
// outgoing channel is closed.
void post_text_event(const runtime::Sender<session::Outgoing>& outgoing, std::string_view text);

// Serves the pipe until the request channel closes. Pauses run on `clock`.
boost::asio::awaitable<void> run_pipe_client(runtime::Receiver<session::Request> requests,
                                             runtime::Sender<session::Outgoing> outgoing, PipeConnector connect,
                                             runtime::Clock& clock);

}  // namespace zelk::backend
