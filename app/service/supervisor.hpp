// Keeps one agent process running in the active console session: starts it,
// restarts it when it ends, moves it when the console session changes, ends it
// when the service stops, and sends the secure attention sequence when the
// agent asks for it through the SAS event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "service.hpp"

namespace zelk::system::named_event {
class NamedEvent;
}

namespace zelk::service {

// One started agent as the supervisor sees it. Owned by the supervisor's
// thread; releasing it closes the process and its job, which ends the process.
class RunningAgent {
 public:
  virtual ~RunningAgent() = default;
  virtual std::uint32_t pid() const = 0;
  // Whether it has ended, without waiting.
  virtual Result<bool, OsError> has_exited() = 0;
  virtual Result<std::uint32_t, OsError> exit_code() = 0;
  virtual Result<void, OsError> terminate(std::uint32_t code) = 0;
};

// What the supervisor asks of the system. Used on the supervisor's thread only.
class SupervisorSystem {
 public:
  virtual ~SupervisorSystem() = default;
  virtual Result<std::filesystem::path, OsError> executable_path() = 0;
  // None while no session is attached to the console.
  virtual std::optional<std::uint32_t> console_session() = 0;
  // Starts `exe --agent` in the session.
  virtual Result<std::unique_ptr<RunningAgent>, OsError> launch(const std::filesystem::path& exe,
                                                                std::uint32_t session) = 0;
  // Tests the SAS event without waiting; a set event is reset by the test.
  virtual bool take_sas_request() = 0;
  virtual void send_sas() = 0;
};

// The system's own: the agent-process, console and SAS seams, with the
// service's SAS event. The event must outlive it.
std::unique_ptr<SupervisorSystem> real_system(system::named_event::NamedEvent& sas_event);

// Runs until a `Stop` arrives or the channel closes, with the agent ended by
// then. Fails only when the executable path cannot be determined, before
// anything was started; every other failure is logged and retried.
Result<void, OsError> supervise_agent(runtime::Receiver<ServiceSignal>& signals, SupervisorSystem& system,
                                      runtime::Clock& clock);

// The same on the real system and clock.
Result<void, OsError> supervise_agent(runtime::Receiver<ServiceSignal>& signals,
                                      system::named_event::NamedEvent& sas_event);

}  // namespace zelk::service
