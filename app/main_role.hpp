// Role dispatch: the program's entry once the run-time start-up has finished.
//
// The role is chosen from the first argument alone; each role prepares its data
// folder, log file and crash capture in a fixed order, runs its body, and any
// error that reaches here becomes the one error exit shared by every role.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zelk::main {

enum class ProcessRole { Desktop, Agent, Service, InstallService, UninstallService };

std::string_view role_name(ProcessRole role);

// The role for the arguments that follow the program path. Only an exact,
// case-sensitive match of the first one counts; later ones are never read.
ProcessRole choose_role(std::span<const std::string> args);

// Splits a command line by the Microsoft C run-time rules. The first element
// is the program path (quotes only toggle quoting there).
std::vector<std::string> split_command_line(std::string_view line);

// The desktop application's data folder: ZELK_DATA_DIR when it exists (even
// empty), else the local application data folder + "dev.zelk.remote".
Result<std::filesystem::path> desktop_data_dir();

// The agent's data folder: ZELK_DATA_DIR when it exists, else the machine's.
std::filesystem::path agent_data_dir();

// Runs the role and returns the process exit code: 0, or 1 after reporting the
// role error once.
int run_role(std::span<const std::string> args);

}  // namespace zelk::main
