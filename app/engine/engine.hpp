// The session engine as the roles that host it see it: built once from the
// data folder, the broker endpoint and its two channels, then run as one task.
//
// The engine here only takes requests and drops them; the broker client, the
// stores and the answers come with the engine proper, behind this same shape.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "journal/journal_file.hpp"
#include "pipe/outgoing.hpp"
#include "pipe/request.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace zelk::session {

inline constexpr std::string_view kEngineTarget = "zelk_remote_app::session";

// The engine state. Built by `start_engine`, then owned by the task that runs
// `run_engine`; nothing else touches it.
class Engine {
 public:
  Engine(std::filesystem::path data_dir, bool service, std::string broker_endpoint,
         runtime::Receiver<Request> requests, runtime::Sender<Outgoing> outgoing,
         runtime::BlockingPool blocking, Settings settings, Journal journal);
  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool service() const { return service_; }
  const std::string& broker_endpoint() const { return broker_endpoint_; }
  const Settings& settings() const { return settings_; }
  const Journal& journal() const { return journal_; }

 private:
  friend boost::asio::awaitable<void> run_engine(Engine engine);
  friend void spawn_crash_sender(const Engine& engine);

  std::filesystem::path data_dir_;
  bool service_ = false;  // hosted by the agent rather than the desktop application
  std::string broker_endpoint_;
  runtime::Receiver<Request> requests_;
  runtime::Sender<Outgoing> outgoing_;
  runtime::BlockingPool blocking_;  // the runtime's pool for disk and network jobs
  Settings settings_;
  Journal journal_;  // "sessions.log" and the link the next line carries
};

// Builds the engine. `service` is true when the agent hosts it; `blocking` is
// the runtime's pool for blocking jobs. Restores the journal's tail (a journal
// that exists but cannot be read is an error; damage inside it is not), loads
// "settings.json" (a file that cannot be read or parsed is an error) and, when
// crash reports are on, starts the crash-report sender. An error ends the
// hosting role.
Result<Engine> start_engine(std::filesystem::path data_dir, bool service, std::string broker_endpoint,
                            runtime::Receiver<Request> requests, runtime::Sender<Outgoing> outgoing,
                            runtime::BlockingPool blocking);

// Starts one run of the crash-report upload on the blocking pool with the
// engine's data folder, a copy of its output sender and the pool's stop; does
// not wait for it.
void spawn_crash_sender(const Engine& engine);

// The engine loop: takes requests until every sending end of the request
// channel is gone. Started once, never awaited by the agent.
boost::asio::awaitable<void> run_engine(Engine engine);

}  // namespace zelk::session
