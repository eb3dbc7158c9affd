// The Linux stand-in of the pipe's client end: a Unix-domain socket whose
// file's owner stands for the pipe's owner.
#include <unistd.h>

#include <cerrno>

#include <boost/asio/local/stream_protocol.hpp>

#include "desktop/pipe_client.hpp"
#include "ipc/lines.hpp"

namespace zelk::backend {
namespace {

using boost::asio::local::stream_protocol;

}  // namespace

// Tries each candidate socket path in turn; the first whose owner can be read and trusted and that
// accepts a connection wins. Busy is never returned here.
PipeAttempt connect_agent_pipe(const boost::asio::any_io_executor& executor) {
  auto paths = ipc::pipe::client_paths(ipc::pipe::kPipeName);
  if (!paths) return attempt::Unreachable{paths.error()};
  // Stays ENOENT when no path gives a more specific error, so an empty path list reads as a
  // missing socket.
  OsError last = OsError::from_errno(ENOENT);
  for (const auto& path : *paths) {
    auto owner = ipc::pipe::socket_owner(path);
    if (!owner) {
      last = owner.error();
      continue;
    }
    // An untrusted owner stops the search at once; later paths are not tried.
    if (!ipc::pipe::owner_trusted(*owner, static_cast<std::uint32_t>(::geteuid()))) return attempt::Untrusted{};
    stream_protocol::socket socket(executor);
    boost::system::error_code ec;
    socket.connect(stream_protocol::endpoint(path.string()), ec);
    if (ec) {
      last = ipc::os_error(ec);
      continue;
    }
    return ipc::pipe::Connection{std::make_unique<ipc::AsioByteStream<stream_protocol::socket>>(std::move(socket)),
                                 {}};
  }
  // Carries the error of the last path that failed.
  return attempt::Unreachable{last};
}

// Checks no owner: a connection to any path counts. Each path gets its own io_context, since the
// socket is used only to connect.
bool pipe_answers() {
  auto paths = ipc::pipe::client_paths(ipc::pipe::kPipeName);
  if (!paths) return false;
  for (const auto& path : *paths) {
    boost::asio::io_context io;
    stream_protocol::socket socket(io);
    boost::system::error_code ec;
    socket.connect(stream_protocol::endpoint(path.string()), ec);
    if (!ec) return true;
  }
  return false;
}

}  // namespace zelk::backend
