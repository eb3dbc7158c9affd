/*
 * Runs the desktop side of the agent's pipe. run_pipe_client loops on a connector, pausing after
 * each failure and, except for a busy pipe, posting an offline Presence text. It hands each
 * connection it gets to serve, which waits until an incoming line or a queued request is ready and
 * handles one of them per round. Lines are parsed as Outgoing and forwarded; requests are
 * serialized and written as one line. A lost connection leads back to reconnecting after a pause;
 * only the closing of the request channel ends the client.
 */
#include "desktop/pipe_client.hpp"

#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ipc/lines.hpp"
#include "logging/log.hpp"
#include "runtime/wait.hpp"

namespace zelk::backend {
namespace {

using namespace std::chrono_literals;

// A busy pipe is retried after 50 ms; every other failure or loss waits 1 s.
constexpr auto kBusyPause = 50ms;
constexpr auto kPause = 1s;
constexpr std::string_view kOtherSideClosed = "the other side closed the connection";

// Why a served connection was given up.
enum class Served { Lost, RequestsClosed };

std::string framing_text(const ipc::ReadError& error) { return error.text(); }

void log_lost(std::string_view text) {
  log::warn(kTarget, "host service pipe lost", {log::display("error", text)});
}

// Serves one trusted connection until a loss or the end of the requests.
boost::asio::awaitable<Served> serve(ipc::ByteStream& stream, runtime::Receiver<session::Request>& requests,
                                     const runtime::Sender<session::Outgoing>& outgoing) {
  using namespace boost::asio::experimental::awaitable_operators;
  ipc::LineReader reader(stream);
  for (;;) {
    // Resumes once either side has something, which may also be an end or an error rather than
    // data; both can be ready at once.
    co_await (reader.wait_line() || runtime::wait_ready(requests));
    // Both ready: take the line first or the request first at random, so that
    // neither side starves the other.
    const bool line_first = (std::chrono::steady_clock::now().time_since_epoch().count() & 1) == 0;
    // Each round handles at most one item: a side that yields nothing passes to the other, and the
    // break after a handled item starts the next wait.
    for (const bool take_line : {line_first, !line_first}) {
      if (take_line) {
        // The outcome nests three levels: absent means no full line yet, then a framing error,
        // then an end of stream, then the line itself.
        auto outcome = reader.try_take_line();
        if (!outcome) continue;
        if (!*outcome) {
          log_lost(framing_text(outcome->error()));
          co_return Served::Lost;
        }
        if (!**outcome) {
          log_lost(kOtherSideClosed);
          co_return Served::Lost;
        }
        auto message = read_outgoing_line(***outcome);
        // The line is wiped right after parsing, on the valid path and the malformed one alike.
        reader.wipe_line();
        if (!message) {
          log_lost("malformed message: " + message.error().text());
          co_return Served::Lost;
        }
        (void)outgoing.send(std::move(*message));
        break;
      }
      auto item = requests.try_take();
      if (!item) continue;
      // A closed request channel ends the whole client, not just this connection.
      if (!*item) co_return Served::RequestsClosed;
      std::string line;
      line.reserve(128);
      if (auto written = write_request(line, **item); !written) {
        // Nothing of the request is logged: it may carry a password.
        log_lost("malformed message: " + written.error().text());
        co_return Served::Lost;
      }
      // A request whose write fails has already been taken from the channel and is not sent again
      // on the next connection.
      if (auto sent = co_await ipc::write_line(stream, line); !sent) {
        log_lost(sent.error().text());
        co_return Served::Lost;
      }
      break;
    }
  }
}

}  // namespace

// The send result is ignored, so nothing happens when the outgoing channel is closed.
void post_text_event(const runtime::Sender<session::Outgoing>& outgoing, std::string_view text) {
  session::Outgoing notice;
  notice.value = session::Presence{std::nullopt, false, std::string(text)};
  (void)outgoing.send(std::move(notice));
}

boost::asio::awaitable<void> run_pipe_client(runtime::Receiver<session::Request> requests,
                                             runtime::Sender<session::Outgoing> outgoing, PipeConnector connect,
                                             runtime::Clock& clock) {
  for (;;) {
    // The connector is called anew each round, so every reconnection goes through the whole
    // attempt again.
    auto attempt = connect();
    if (std::holds_alternative<attempt::Busy>(attempt)) {
      co_await clock.sleep_for(kBusyPause);
      continue;
    }
    if (auto* unreachable = std::get_if<attempt::Unreachable>(&attempt)) {
      log::info(kTarget, "host service not reachable yet", {log::display("error", unreachable->error.text())});
      post_text_event(outgoing, kWaitingForService);
      co_await clock.sleep_for(kPause);
      continue;
    }
    if (std::holds_alternative<attempt::Untrusted>(attempt)) {
      log::error(kTarget, "the host service pipe is served by another account");
      post_text_event(outgoing, kPipeNotTrustworthy);
      co_await clock.sleep_for(kPause);
      continue;
    }
    auto connection = std::get<ipc::pipe::Connection>(std::move(attempt));
    // requests is passed by reference, so requests still queued when a connection is lost are kept
    // for the next one.
    const auto served = co_await serve(*connection.stream, requests, outgoing);
    if (served == Served::RequestsClosed) co_return;
    // Any loss is reported as a service restart before the next attempt.
    post_text_event(outgoing, kServiceRestarted);
    co_await clock.sleep_for(kPause);
  }
}

}  // namespace zelk::backend
