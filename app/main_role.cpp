#include "main_role.hpp"

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent.hpp"
#include "crashes.hpp"
#include "ipc/pipe.hpp"
#include "desktop/run.hpp"
#include "logging.hpp"
#include "logging/log.hpp"
#include "runtime/detached.hpp"
#include "runtime/runtime.hpp"
#include "service.hpp"
#include "system/dialog.hpp"
#include "system/env.hpp"
#include "system/fs.hpp"
#include "system/known_folders.hpp"
#include "system/memory.hpp"
#include "system/stop_signal.hpp"
#include "system/win.hpp"

#ifndef _WIN32
#include "system/named_event_linux.hpp"
#endif

namespace zelk::main {
namespace {

constexpr std::string_view kDesktopFolderName = "dev.zelk.remote";
constexpr std::string_view kNoLocalAppData = "no LOCALAPPDATA to keep the identity in";
constexpr std::string_view kTarget = "zelk_remote_app::main";

// How long the ended role waits for the stacks' teardowns still running on
// threads of their own (a connection's pipeline stopping, its relay
// allocations deleted) before the process exits.
constexpr std::chrono::seconds kTeardownsAtExit{5};

crashes::CrashHookState crash_state(const std::filesystem::path& data_dir, std::string role_word) {
  return crashes::CrashHookState{data_dir / "crashes", std::move(role_word)};
}

Result<void> run_desktop() {
  auto data_dir = desktop_data_dir();
  if (!data_dir) return fail(data_dir.error());
  if (auto made = system::fs::create_dir_all(*data_dir); !made) {
    return fail(Error(made.error()).context(data_dir->string()));
  }

  // The desktop application goes on without a log rather than not start.
  const auto log_path = *data_dir / "zelk-remote.log";
  if (auto logged = logging::init_file_log(log_path); !logged) {
    fmt::print(stderr, "no log file: {}: {}\n", log_path.string(), logged.error().text());
  }
  crashes::install_panic_hook(crash_state(*data_dir, "win7"));
  return desktop::run_desktop(*data_dir);
}

// The agent's body, ended early by a stop signal.
boost::asio::awaitable<Result<void>> agent_until_stopped(std::filesystem::path data_dir,
                                                         runtime::BlockingPool blocking) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (agent::run_agent(std::move(data_dir), std::move(blocking)) || system::stop_signal());
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  log::info(agent::kTarget, "agent stopped");
  co_return Result<void>{};
}

// One multi-thread runtime; the main thread blocks on the agent's body. The
// body runs on a strand because its two branches share the operator's state.
// Leaving stops the runtime, which also ends a crash-report upload under way.
Result<void> run_on_runtime(const std::filesystem::path& data_dir) {
  runtime::Runtime rt;
  auto strand = boost::asio::make_strand(rt.executor());
  return rt.block_on(
      boost::asio::co_spawn(strand, agent_until_stopped(data_dir, rt.blocking_pool()),
                            boost::asio::use_awaitable));
}

Result<void> run_agent_role() {
  const std::filesystem::path data_dir = agent_data_dir();
  // An account that cannot be read counts as not LocalSystem. The working
  // folder (an empty ZELK_DATA_DIR) was not made for the program and keeps
  // its access as it is; the program's files in it are private on their own.
  const bool local_system = system::win::is_local_system().value_or(false);
  auto made = local_system && !data_dir.empty() ? system::win::create_protected_dir(data_dir)
                                                : system::fs::create_dir_all(data_dir);
  if (!made) return fail(Error(made.error()).context(data_dir.string()));
  const auto log_path = data_dir / "agent.log";
  if (auto logged = logging::init_file_log(log_path); !logged) {
    return fail(Error(logged.error()).context(log_path.string()));
  }
  crashes::install_panic_hook(crash_state(data_dir, "agent"));
  // Any local account may send lines near the pipe's limit.
  system::return_large_blocks_on_free();
  return run_on_runtime(data_dir);
}

Result<void> dispatch(ProcessRole role) {
  switch (role) {
    case ProcessRole::Desktop:
      return run_desktop();
    case ProcessRole::Agent:
      return run_agent_role();
    case ProcessRole::Service:
      return service::run_dispatcher();
    case ProcessRole::InstallService:
      system::unblock_stop_signals();  // nothing here waits for one; a stop ends the role
      system::dialog::use_parent_console_for_output();
      return service::install_service();
    case ProcessRole::UninstallService:
      system::unblock_stop_signals();
      system::dialog::use_parent_console_for_output();
      return service::uninstall_service();
  }
  return {};
}

}  // namespace

std::string_view role_name(ProcessRole role) {
  switch (role) {
    case ProcessRole::Desktop: return "desktop";
    case ProcessRole::Agent: return "agent";
    case ProcessRole::Service: return "service";
    case ProcessRole::InstallService: return "install-service";
    case ProcessRole::UninstallService: return "uninstall-service";
  }
  return "desktop";
}

ProcessRole choose_role(std::span<const std::string> args) {
  if (args.empty()) return ProcessRole::Desktop;
  const std::string& first = args.front();
  if (first == "--agent") return ProcessRole::Agent;
  if (first == "--service") return ProcessRole::Service;
  if (first == "--install-service") return ProcessRole::InstallService;
  if (first == "--uninstall-service") return ProcessRole::UninstallService;
  return ProcessRole::Desktop;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  if (line.empty()) return out;
  std::size_t i = 0;
  const auto is_blank = [&](std::size_t at) {
    return at < line.size() && (line[at] == ' ' || line[at] == '\t');
  };

  // The program path: a quote only toggles quoting, a blank outside quotes ends it.
  std::string current;
  bool in_quotes = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      break;
    } else {
      current.push_back(c);
    }
  }
  out.push_back(std::move(current));
  current.clear();
  while (is_blank(i)) ++i;

  in_quotes = false;
  while (i < line.size()) {
    const char c = line[i];
    if ((c == ' ' || c == '\t') && !in_quotes) {
      out.push_back(std::move(current));
      current.clear();
      while (is_blank(i)) ++i;
      continue;
    }
    if (c == '\\') {
      std::size_t count = 0;
      while (i < line.size() && line[i] == '\\') {
        ++count;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        current.append(count / 2, '\\');
        if (count % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(count, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (in_quotes) {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          current.push_back('"');
          i += 2;
          continue;
        }
        if (i + 1 == line.size()) {
          // A quote that closes the line still yields the (possibly empty) argument.
          ++i;
          break;
        }
        in_quotes = false;
      } else {
        in_quotes = true;
      }
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (!current.empty() || in_quotes) out.push_back(std::move(current));
  return out;
}

Result<std::filesystem::path> desktop_data_dir() {
  if (auto dir = system::env::var("ZELK_DATA_DIR")) return std::filesystem::path(*dir);
  if (auto base = system::known_folders::local_app_data()) return *base / kDesktopFolderName;
  return fail(Error(std::string(kNoLocalAppData)));
}

std::filesystem::path agent_data_dir() {
  if (auto dir = system::env::var("ZELK_DATA_DIR")) return std::filesystem::path(*dir);
  return system::win::machine_data_dir();
}

int run_role(std::span<const std::string> args) {
#ifndef _WIN32
  // The named events are the machine's local objects beside the pipe: a pipe
  // folder moved elsewhere (a second, separate service, or a test) takes the
  // events along, so that neither is shared with the machine's.
  std::optional<system::named_event::ScopedObjectDir> events;
  if (auto dir = ipc::pipe::dir_override()) events.emplace(*dir / "events");
#endif
  auto result = dispatch(choose_role(args));
  if (!runtime::wait_for_detached_jobs(kTeardownsAtExit)) {
    log::warn(kTarget, "a stack's teardown still runs; the process exits without it");
  }
  if (result) return 0;
  // The role's log keeps the error too, when the role got as far as one.
  log::error(kTarget, "role ended", {log::display("error", result.error().text())});
  system::dialog::report_error(result.error().text());
  return 1;
}

}  // namespace zelk::main
