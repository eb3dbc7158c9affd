#include "service/setup.hpp"

#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "service.hpp"
#include "service/sealed_stores.hpp"
#include "system/known_folders.hpp"
#include "system/plain_file.hpp"
#include "system/win.hpp"

namespace zelk::service {
namespace {

namespace fs = std::filesystem;
namespace sm = system::service_manager;

constexpr std::string_view kUserFolderName = "dev.zelk.remote";
constexpr std::string_view kPinsFile = "pins.json";
constexpr std::string_view kPinsTempFile = "pins.json.tmp";

// The service's own rights for installing also cover reading its command
// line, so that an existing service that runs another executable is pointed
// at the protected copy.
constexpr std::uint32_t kInstallManagerAccess = sm::kManagerConnect | sm::kManagerCreateService;
// Delete as well, to take back a service this installation registered when
// a later step fails.
constexpr std::uint32_t kInstallServiceAccess =
    sm::kServiceChangeConfig | sm::kServiceQueryStatus | sm::kServiceStart | sm::kServiceQueryConfig;
constexpr std::uint32_t kCreateServiceAccess = kInstallServiceAccess | sm::kDelete;
constexpr std::uint32_t kRemoveServiceAccess = sm::kDelete | sm::kServiceStop | sm::kServiceQueryStatus;

constexpr std::chrono::seconds kStopDeadline{15};
constexpr std::chrono::milliseconds kStopPoll{100};

const sm::FailureActions kFailureActions{
    .reset_period_s = 86400,
    .actions = {{sm::kActionRestart, 5000}, {sm::kActionRestart, 5000}, {sm::kActionRestart, 5000}},
};

Result<std::uint32_t> checked_state(const sm::Service& service) {
  auto state = service.query_state();
  if (!state) return fail(Error(state.error()));
  if (*state < sm::kStateStopped || *state > sm::kStatePaused) return fail(Error("invalid service status value"));
  return *state;
}

Result<void> migrate_pins(const fs::path& user_dir, const fs::path& machine_dir, const SetupHooks& hooks) {
  // Through a temporary file, so that a failed copy leaves no torn pins behind
  // that a later installation would take for the machine's own.
  return sealed_stores::migrate_store(
      kPinsFile, user_dir, machine_dir, [](const fs::path& path) { return sealed_stores::read_pins_file(path); },
      [&](const fs::path& path, const std::string& bytes) {
        return system::plain_file::replace_whole(path, machine_dir / kPinsTempFile, bytes);
      },
      hooks.print_line);
}

// Identity, record and pins, in that order; nothing without a user data folder.
Result<void> migrate_user_stores(const fs::path& machine_dir, const SetupHooks& hooks) {
  auto user_base = sealed_stores::as_installing_user([] { return system::known_folders::local_app_data(); });
  if (!user_base) return fail(std::move(user_base.error()));
  if (!*user_base) return {};
  const fs::path user_dir = **user_base / kUserFolderName;
  if (auto moved = sealed_stores::migrate_identity(user_dir, machine_dir, hooks.print_line); !moved) return moved;
  if (auto moved = sealed_stores::migrate_unattended(user_dir, machine_dir, hooks.print_line); !moved) return moved;
  return migrate_pins(user_dir, machine_dir, hooks);
}

// The new service, or the one already installed pointed at `command_line`;
// `created` says which.
Result<sm::Service> create_or_update(const sm::Manager& manager, const std::string& command_line, bool& created) {
  const sm::ServiceConfig config{
      .name = std::string(kServiceName),
      .display_name = std::string(kDisplayName),
      .service_type = sm::kOwnProcess,
      .start_type = sm::kAutoStart,
      .error_control = sm::kErrorNormal,
      .command_line = command_line,
  };
  auto made = manager.create_service(config, kCreateServiceAccess);
  created = made.has_value();
  if (made) return std::move(*made);
  if (made.error().code != sm::kErrorServiceExists) return fail(Error(made.error()));

  auto existing = open_host_service(manager, kInstallServiceAccess);
  if (!existing) return fail(Error(existing.error()));
  // Only the command line changes: an earlier installation may have pointed
  // the service at an executable that anybody can replace. Start type,
  // display name and account stay as they are.
  auto registered = existing->command_line();
  if (!registered) return fail(Error(registered.error()));
  if (*registered != command_line) {
    if (auto changed = existing->set_command_line(command_line); !changed) return fail(Error(changed.error()));
  }
  return std::move(*existing);
}

}  // namespace

SetupHooks default_hooks() {
  return SetupHooks{
      .print_line =
          [](std::string_view line) {
            fmt::print("{}\n", line);
            std::fflush(stdout);
          },
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .executable = {},
      .program_dir = {},
  };
}

std::string quote_program_path(std::string_view path) {
  if (!path.empty() && path.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(path);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : path) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The run before a quote is doubled, then the quote is escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // A run at the end is doubled so that it does not escape the closing quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string service_command_line(const fs::path& executable) {
  return quote_program_path(executable.string()) + " --service";
}

Result<sm::Service, OsError> open_host_service(const sm::Manager& manager, std::uint32_t access) {
  return manager.open_service(kServiceName, access);
}

Result<void> install_service(const SetupHooks& hooks) {
  auto manager = sm::Manager::open(kInstallManagerAccess);
  if (!manager) return fail(Error(manager.error()));

  // The service runs as the machine's own account: it is registered with a
  // copy that only administrators can replace, never with the executable
  // where it happens to lie.
  fs::path executable = hooks.executable;
  if (executable.empty()) {
    auto running = system::win::current_exe();
    if (!running) return fail(Error(running.error()));
    executable = std::move(*running);
  }
  auto copy = sm::install_program(executable, hooks.program_dir.empty() ? sm::program_dir() : hooks.program_dir);
  if (!copy) return fail(Error(copy.error()));

  // The data goes first: a store that cannot be moved ends the installation
  // before a service is registered that would start without it.
  const fs::path machine_dir = system::win::machine_data_dir();
  if (auto made = system::win::create_protected_dir(machine_dir); !made) {
    return fail(Error(made.error()).context(machine_dir.string()));
  }
  if (auto moved = migrate_user_stores(machine_dir, hooks); !moved) return moved;
  if (auto allowed = system::win::allow_service_sas(); !allowed) return fail(Error(allowed.error()));

  bool created = false;
  auto service = create_or_update(*manager, service_command_line(*copy), created);
  if (!service) return fail(std::move(service.error()));
  auto running = [&]() -> Result<void> {
    if (auto set = service->set_description(kDescription); !set) return fail(Error(set.error()));
    if (auto set = service->set_failure_actions(kFailureActions); !set) return fail(Error(set.error()));
    auto state = checked_state(*service);
    if (!state) return fail(std::move(state.error()));
    if (*state == sm::kStateStopped) {
      if (auto started = service->start(); !started) return fail(Error(started.error()));
    }
    return {};
  }();
  if (!running) {
    // No half-installed service left behind: one this run registered goes
    // again (an earlier installation's stays as it was found).
    if (created) {
      if (auto removed = service->remove(); !removed) {
        return fail(running.error().context(fmt::format("the service stays registered but stopped ({})",
                                                        removed.error().text())));
      }
    }
    return running;
  }
  hooks.print_line(fmt::format("{} installed and running", kDisplayName));
  return {};
}

Result<void> uninstall_service(const SetupHooks& hooks) {
  auto manager = sm::Manager::open(sm::kManagerConnect);
  if (!manager) return fail(Error(manager.error()));
  auto service = open_host_service(*manager, kRemoveServiceAccess);
  if (!service) return fail(Error(service.error()));

  auto state = checked_state(*service);
  if (!state) return fail(std::move(state.error()));
  if (*state != sm::kStateStopped) {
    // A refused request is no error: the deadline then runs out and the
    // delete follows.
    (void)service->stop();
    const auto deadline = hooks.now() + kStopDeadline;
    for (;;) {
      state = checked_state(*service);
      if (!state) return fail(std::move(state.error()));
      if (*state == sm::kStateStopped || hooks.now() >= deadline) break;
      hooks.sleep(kStopPoll);
    }
  }
  if (auto removed = service->remove(); !removed) return fail(Error(removed.error()));
  hooks.print_line(
      fmt::format("{} removed; its data stays in {}", kDisplayName, system::win::machine_data_dir().string()));
  return {};
}

Result<void> install_service() { return install_service(default_hooks()); }
Result<void> uninstall_service() { return uninstall_service(default_hooks()); }

}  // namespace zelk::service
