// An agent stand-in on the pipe for the tests of the built desktop
// executable: it answers Presence with a device ID, leaves every other query
// unanswered (the desktop's own bound ends them), keeps the desktop's
// answers to incoming requests, and sends an event to the desktops connected
// so far when the test says so. The desktop's pipe client
// and everything above it are the real ones.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ipc/pipe.hpp"
#include "pipe/event.hpp"
#include "pipe/request.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace zelk::test {

class AgentStandIn {
 public:
  // Serves the agent's pipe name on a thread of its own until destroyed.
  static Result<std::unique_ptr<AgentStandIn>> start(std::string device_id);
  ~AgentStandIn();
  AgentStandIn(const AgentStandIn&) = delete;
  AgentStandIn& operator=(const AgentStandIn&) = delete;

  // Writes the event to every connection made so far.
  void send_event(const session::Event& event);
  // The answers to incoming requests received so far, oldest first.
  std::vector<session::command::Decide> decisions();
  // How many Presence queries were answered: one tells that a desktop is
  // connected for good (its probe asks nothing), so that an event reaches it.
  std::size_t presence_answers();

 private:
  explicit AgentStandIn(std::string device_id);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<ipc::pipe::Connection> connection,
                                     runtime::Sender<std::string> lines);

  std::optional<ipc::pipe::Server> server_;
  const std::string device_id_;
  std::mutex mutex_;
  std::vector<runtime::Sender<std::string>> connections_;
  std::vector<session::command::Decide> decisions_;
  std::size_t presence_answers_ = 0;
  // Last, so that its tasks end before what they use goes.
  runtime::Runtime rt_{runtime::RuntimeOptions{1, 1}};
};

}  // namespace zelk::test
