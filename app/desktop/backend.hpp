// The backend task: chooses once between the installed service's agent
// (over the pipe) and an engine run inside this process, and runs it.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/link.hpp"
#include "runtime/runtime.hpp"

namespace zelk::backend {

// The host service can be opened, or an agent answers on the pipe.
bool agent_available();

// Runs the pipe client when an agent is there, else the engine in process
// (service flag false, this data folder). When the engine cannot be built the
// main window learns why through an offline `Presence`, and the request
// channel is closed from then on.
boost::asio::awaitable<void> start_backend(std::filesystem::path data_dir,
                                           runtime::Receiver<session::Request> requests,
                                           runtime::Sender<session::Outgoing> outgoing,
                                           std::shared_ptr<desktop::BackendLink> link, runtime::BlockingPool blocking,
                                           runtime::Clock& clock);

}  // namespace zelk::backend
