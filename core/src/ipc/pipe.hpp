// The local pipe "\\.\pipe\zelk-remote" between the agent and the desktop
// application.
//
// On Windows it is a named pipe. Here the name maps to a Unix-domain stream
// socket "<folder>/<last part of the name>": the folder is /run/zelk-remote
// for root and $XDG_RUNTIME_DIR for any other account. ZELK_PIPE_DIR replaces
// that folder, so that tests (and a second, separate agent) do not take the
// machine's pipe. A server holds the name from its creation to its end: a live
// server makes a second one fail, a socket file left by a dead one is replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "ipc/lines.hpp"

namespace zelk::ipc::pipe {

inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\zelk-remote";
inline constexpr std::string_view kPipeDirVariable = "ZELK_PIPE_DIR";

// The folder that ZELK_PIPE_DIR names in place of the machine's, when it is
// set and not empty. Only the Linux stand-in keeps the pipe in a folder.
std::optional<std::filesystem::path> dir_override();

// Who may open the pipe, chosen once by the server.
struct Security {
  bool owner_local_system = false;  // the server runs as the machine's account
  std::string_view sddl;            // the Windows descriptor of the same rule
};

// The rule for a server running as LocalSystem (owner LocalSystem) or as any
// other account (owner the creating account). Both let LocalSystem and the
// Administrators do anything and interactive users read and write; which of
// those users are then served is the server's own decision.
Security security_for(bool local_system);

// The account at the other end of a connection, as the system saw it when the
// connection was made; none when the system could not tell.
struct PeerCredentials {
  std::optional<std::uint32_t> uid;
  // Windows: the client's process and its session as the pipe reports them.
  std::optional<std::uint32_t> process_id;
  std::optional<std::uint32_t> session_id;
};

// One connected client (or, on the desktop side, the server). Owned by the
// connection's task.
struct Connection {
  std::unique_ptr<ByteStream> stream;
  PeerCredentials peer;
};

// A listening pipe holding its name. Owned by the accept loop; releases the
// name (the socket file) when destroyed.
class Server {
 public:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Waits for the next client and hands its connection over; the server goes
  // on listening. Cancellable (throws operation_aborted).
  boost::asio::awaitable<Result<Connection, OsError>> accept();

  // Where the name lives on this system.
  const std::filesystem::path& path() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether an accept failed only because the system had no descriptor or
// memory left for one more connection, which clients that go free again.
bool lacks_resources(const OsError& error);

// Creates the first instance of the pipe `name` ("\\.\pipe\<name>") with its
// I/O on `executor`. Fails with the system's error when the name is held by a
// live server ("Address already in use" here), the folder cannot be used, or
// the name is not a pipe name.
Result<Server, OsError> create_server_instance(std::string_view name, const Security& security,
                                               const boost::asio::any_io_executor& executor);

// The part of a pipe name after "\\.\pipe\"; EINVAL for anything that is
// not a pipe name, or whose part is empty or holds a path separator.
Result<std::string_view, OsError> leaf_name(std::string_view name);

// --- The client's side ---

// Where a client looks for the pipe, in order: the machine's agent first,
// then one run by the client's own account.
Result<std::vector<std::filesystem::path>, OsError> client_paths(std::string_view name);

// Whether an agent answers on the pipe `name`: a connection to one of the
// client paths whose owner passes `owner_trusted` is made (and closed at
// once), or every instance is busy. The desktop application asks it to
// choose between the agent and an engine of its own.
bool agent_answers(std::string_view name);

// The owner check of the desktop side: the pipe is trusted only when its
// owner is the machine's account (uid 0) or the caller's own account.
bool owner_trusted(std::uint32_t owner_uid, std::uint32_t caller_uid);

// The owner of the socket file at `path` (not following a link; anything
// but a socket is refused with ENOTSOCK).
Result<std::uint32_t, OsError> socket_owner(const std::filesystem::path& path);

}  // namespace zelk::ipc::pipe
