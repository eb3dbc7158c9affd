// The desktop side of the named pipe on Windows: connecting to the agent's
// pipe and checking who owns it.
#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "ipc/pipe.hpp"

namespace zelk::ipc::pipe {

// Whether every instance of the pipe is busy (a client is being served and
// the next instance is not there yet): the caller tries again shortly.
bool all_instances_busy(const OsError& error);

// Opens the pipe `name` as a client with its I/O on `executor` and checks its
// owner with `owner_trusted`: the machine's account (LocalSystem) or the
// caller's own account. A pipe of any other owner is refused with
// ERROR_ACCESS_DENIED; the system's error when it cannot be opened.
Result<Connection, OsError> connect_client(std::string_view name, const boost::asio::any_io_executor& executor);

}  // namespace zelk::ipc::pipe
