// The pipe's client end on Windows: the named pipe opened at identification
// level, its owner checked by the pipe module.
// Asio before the system headers: it must see WinSock 2 first.
#include "desktop/pipe_client.hpp"
#include "ipc/pipe_win32.hpp"
#include "system/win32_support.hpp"

#include <windows.h>


namespace zelk::backend {

PipeAttempt connect_agent_pipe(const boost::asio::any_io_executor& executor) {
  auto connection = ipc::pipe::connect_client(ipc::pipe::kPipeName, executor);
  if (connection) return std::move(*connection);
  if (ipc::pipe::all_instances_busy(connection.error())) return attempt::Busy{};
  // The owner check refuses with "access denied"; so does a pipe whose owner
  // cannot be read, which is not to be trusted either.
  if (connection.error().code == ERROR_ACCESS_DENIED) return attempt::Untrusted{};
  return attempt::Unreachable{connection.error()};
}

bool pipe_answers() {
  const std::wstring name = system::win32::wide(ipc::pipe::kPipeName);
  const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  return ::GetLastError() == ERROR_PIPE_BUSY;
}

}  // namespace zelk::backend
