/*
 * Builds the narrow command line; each argument is added as given, with no quoting or escaping,
 * after the quoted path.
 */
#include "system/agent_process.hpp"

namespace zelk::system::agent_process {

std::string command_line(const std::filesystem::path& exe, std::span<const std::string> args) {
  std::string line = "\"" + exe.string() + "\"";
  for (const auto& arg : args) line += " " + arg;
  return line;
}

}  // namespace zelk::system::agent_process
