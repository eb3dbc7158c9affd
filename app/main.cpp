#include <string>
#include <vector>

#include "main_role.hpp"
#include "system/stop_signal.hpp"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it.
  zelk::system::block_stop_signals();
  // The program path is skipped; the role reads only what follows it.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return zelk::main::run_role(args);
}
