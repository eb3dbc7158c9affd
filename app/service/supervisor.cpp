#include "service/supervisor.hpp"

#include <array>
#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "system/agent_process.hpp"
#include "system/console.hpp"
#include "system/named_event.hpp"
#include "system/sas.hpp"
#include "system/win.hpp"

namespace zelk::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPeriod = 100ms;
constexpr auto kRestartPause = 2s;
// The agent is ended with this code when the supervisor ends it.
constexpr std::uint32_t kTerminatedCode = 1;

// How a wait for a control message ended. A closed channel counts as `Stop`.
enum class Woken { Stop, SessionChanged, Elapsed };

// Waits on the control channel with a deadline, on the supervisor's thread:
// each wait runs a private io_context until the wait is over. Owned by the
// supervisor; lends the receiver for its whole run.
class SignalWaiter {
 public:
  SignalWaiter(runtime::Receiver<ServiceSignal>& signals, runtime::Clock& clock)
      : signals_(signals), clock_(clock) {}

  Woken wait(std::chrono::steady_clock::duration limit) {
    Woken woken = Woken::Stop;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          auto sleep = clock_.sleep_for(limit);
          auto got = co_await runtime::select(signals_, sleep);
          if (got.index() == 1) {
            woken = Woken::Elapsed;
          } else {
            const std::optional<ServiceSignal>& signal = std::get<0>(got);
            woken = signal && *signal == ServiceSignal::SessionChanged ? Woken::SessionChanged : Woken::Stop;
          }
        },
        runtime::detail::TerminateOnException{});
    io_.restart();
    io_.run();
    return woken;
  }

 private:
  runtime::Receiver<ServiceSignal>& signals_;
  runtime::Clock& clock_;
  boost::asio::io_context io_;
};

// Terminate, then release: closing the job ends whatever is left in it.
void end_agent(std::unique_ptr<RunningAgent> agent) {
  (void)agent->terminate(kTerminatedCode);
  agent.reset();
}

// What ended a watch.
enum class Watched { Stopped, Relaunch };

// Keeps watch over one running agent (the watching state).
Watched watch(std::unique_ptr<RunningAgent> agent, std::uint32_t session, SupervisorSystem& system,
              SignalWaiter& waiter) {
  for (;;) {
    if (system.take_sas_request()) {
      log::info(kTarget, "secure attention sequence sent");
      system.send_sas();
    }
    switch (waiter.wait(kPollPeriod)) {
      case Woken::Stop:
        end_agent(std::move(agent));
        return Watched::Stopped;
      case Woken::SessionChanged: {
        // Lock, unlock or a logon elsewhere leave the console where it was.
        if (system.console_session() == session) continue;
        log::info(kTarget, "console session changed", {log::value("session", session)});
        end_agent(std::move(agent));
        return Watched::Relaunch;
      }
      case Woken::Elapsed:
        break;
    }
    // A failed test counts as still running.
    if (!agent->has_exited().value_or(false)) continue;
    const std::uint32_t code = agent->exit_code().value_or(0);
    log::warn(kTarget, "agent exited", {log::value("code", code)});
    // Restarted whatever the code, 0 included.
    if (waiter.wait(kRestartPause) == Woken::Stop) {
      end_agent(std::move(agent));
      return Watched::Stopped;
    }
    return Watched::Relaunch;
  }
}

// The seams of this machine.
class RealAgent final : public RunningAgent {
 public:
  explicit RealAgent(system::agent_process::Agent agent) : agent_(std::move(agent)) {}
  std::uint32_t pid() const override { return agent_.pid(); }
  Result<bool, OsError> has_exited() override { return agent_.has_exited(); }
  Result<std::uint32_t, OsError> exit_code() override { return agent_.exit_code(); }
  Result<void, OsError> terminate(std::uint32_t code) override { return agent_.terminate(code); }

 private:
  system::agent_process::Agent agent_;
};

class RealSystem final : public SupervisorSystem {
 public:
  explicit RealSystem(system::named_event::NamedEvent& sas_event) : sas_event_(sas_event) {}

  Result<std::filesystem::path, OsError> executable_path() override {
    return system::win::current_exe();
  }
  std::optional<std::uint32_t> console_session() override {
    return system::console::active_console_session();
  }
  Result<std::unique_ptr<RunningAgent>, OsError> launch(const std::filesystem::path& exe,
                                                        std::uint32_t session) override {
    static const std::array<std::string, 1> kArgs{"--agent"};
    auto agent = system::agent_process::Agent::launch(exe, kArgs, session);
    if (!agent) return fail(agent.error());
    return std::make_unique<RealAgent>(std::move(*agent));
  }
  bool take_sas_request() override { return sas_event_.wait(0ms).value_or(false); }
  void send_sas() override { system::sas::send_sas(false); }

 private:
  system::named_event::NamedEvent& sas_event_;
};

}  // namespace

std::unique_ptr<SupervisorSystem> real_system(system::named_event::NamedEvent& sas_event) {
  return std::make_unique<RealSystem>(sas_event);
}

Result<void, OsError> supervise_agent(runtime::Receiver<ServiceSignal>& signals, SupervisorSystem& system,
                                      runtime::Clock& clock) {
  const auto exe = system.executable_path();
  if (!exe) return fail(exe.error());
  SignalWaiter waiter(signals, clock);
  for (;;) {
    // Waiting for a console session: polled, nothing logged.
    const auto session = system.console_session();
    if (!session) {
      if (waiter.wait(kPollPeriod) == Woken::Stop) return {};
      continue;
    }
    // A request left from before this agent (made while none ran, or by the
    // previous one) is not served in what may be another user's session.
    (void)system.take_sas_request();
    auto agent = system.launch(*exe, *session);
    if (!agent) {
      log::warn(kTarget, "agent not started",
                {log::display("error", agent.error()), log::value("session", *session)});
      if (waiter.wait(kRestartPause) == Woken::Stop) return {};
      continue;
    }
    log::info(kTarget, "agent started", {log::value("pid", (*agent)->pid()), log::value("session", *session)});
    if (watch(std::move(*agent), *session, system, waiter) == Watched::Stopped) return {};
  }
}

Result<void, OsError> supervise_agent(runtime::Receiver<ServiceSignal>& signals,
                                      system::named_event::NamedEvent& sas_event) {
  auto system = real_system(sas_event);
  return supervise_agent(signals, *system, runtime::default_clock());
}

}  // namespace zelk::service
