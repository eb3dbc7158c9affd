#include <string>
#include <vector>

#include "main_role.hpp"
#include "system/stop_signal.hpp"

#ifdef _WIN32
// After the headers that bring Asio, which must see WinSock2 first.
#include <windows.h>

#include <cwchar>

#include "system/utf.hpp"
#endif

namespace {

// The arguments that follow the program path.
std::vector<std::string> role_arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  // argv is in the ANSI code page, which cannot hold every path: the wide
  // command line, split by the C run-time's own rules, can.
  const wchar_t* line = ::GetCommandLineW();
  const std::u16string_view units(reinterpret_cast<const char16_t*>(line), std::wcslen(line));
  args = zelk::main::split_command_line(zelk::system::utf::to_utf8(units));
  if (!args.empty()) args.erase(args.begin());
#else
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#endif
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it.
  zelk::system::block_stop_signals();
  return zelk::main::run_role(role_arguments(argc, argv));
}
