// The pipe as a Unix-domain stream socket.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ipc/pipe.hpp"
#include "system/env.hpp"
#include "system/posix_linux.hpp"

namespace zelk::ipc::pipe {
namespace {

using boost::asio::local::stream_protocol;
using system::posix::UniqueFd;

constexpr std::string_view kMachineDir = "/run/zelk-remote";

OsError custom_error(int code, std::string message) { return OsError{code, std::move(message)}; }

std::optional<std::filesystem::path> user_runtime_dir() {
  auto dir = system::env::var("XDG_RUNTIME_DIR");
  if (!dir || dir->empty() || (*dir)[0] != '/') return std::nullopt;
  return std::filesystem::path(*dir);
}

// The folder a server of this account keeps its sockets in.
Result<std::filesystem::path, OsError> server_dir() {
  if (auto dir = dir_override()) return *dir;
  if (::geteuid() == 0) return std::filesystem::path(kMachineDir);
  if (auto dir = user_runtime_dir()) return *dir;
  return fail(custom_error(ENOENT, "no folder for the pipe: XDG_RUNTIME_DIR is not set"));
}

// Creates the folder when missing and makes sure no other account can
// replace what is in it: owned by this account or root, writable by its owner
// alone.
Result<void, OsError> prepare_dir(const std::filesystem::path& dir) {
  const bool missing = ::access(dir.c_str(), F_OK) != 0;
  if (auto made = system::posix::create_dirs(dir); !made) return made;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(OsError::last());
  const uid_t me = ::geteuid();
  if (st.st_uid == me && (missing || (st.st_mode & 022) != 0)) {
    // Read and search for all: clients of other accounts must reach the socket.
    if (::chmod(dir.c_str(), 0755) != 0) return fail(OsError::last());
    return {};
  }
  if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & 022) != 0) {
    return fail(OsError::from_errno(EPERM));
  }
  return {};
}

Result<sockaddr_un, OsError> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return fail(OsError::from_errno(ENAMETOOLONG));
  text.copy(addr.sun_path, text.size());
  return addr;
}

// Takes the name for this process: the lock stays held until the server's
// descriptor closes, which the system does for a process that dies, so a
// socket file found after taking it was left by a dead server.
Result<UniqueFd, OsError> take_name(const std::filesystem::path& socket_path) {
  const std::filesystem::path lock_path = socket_path.native() + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(OsError::last());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // A live server holds the name: the error binding to its address gives.
    if (err == EWOULDBLOCK) return fail(OsError::from_errno(EADDRINUSE));
    return fail(OsError::from_errno(err));
  }
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    // Only a socket is ours to replace; anything else of that name stays.
    if (!S_ISSOCK(st.st_mode)) return fail(OsError::from_errno(EEXIST));
    if (::unlink(socket_path.c_str()) != 0) return fail(OsError::last());
  } else if (errno != ENOENT) {
    return fail(OsError::last());
  }
  return lock;
}

}  // namespace

// Owned by the `Server`; its socket file exists exactly while it lives.
struct Server::Impl {
  std::filesystem::path path;
  UniqueFd lock;  // held for the server's whole life
  stream_protocol::acceptor acceptor;

  ~Impl() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Before `lock` is released, so no new server's file is removed.
    ::unlink(path.c_str());
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

const std::filesystem::path& Server::path() const { return impl_->path; }

boost::asio::awaitable<Result<Connection, OsError>> Server::accept() {
  for (;;) {
    auto [ec, socket] = co_await impl_->acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    // A client that gave up while being accepted costs nothing but itself.
    if (ec == boost::asio::error::connection_aborted || ec == boost::asio::error::interrupted) continue;
    if (ec) co_return fail(os_error(ec));

    PeerCredentials peer;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) peer.uid = cred.uid;
    co_return Connection{std::make_unique<AsioByteStream<stream_protocol::socket>>(std::move(socket)), peer};
  }
}

bool lacks_resources(const OsError& error) {
  return error.code == EMFILE || error.code == ENFILE || error.code == ENOBUFS || error.code == ENOMEM;
}

Result<Server, OsError> create_server_instance(std::string_view name, const Security& /*security*/,
                                               const boost::asio::any_io_executor& executor) {
  // The access rule maps to the socket's mode: every account may connect (the
  // server then decides whom it serves), only the owner of the folder may
  // replace the socket. Its owner is the account that runs the server, root
  // when that is the machine's account.
  auto leaf = leaf_name(name);
  if (!leaf) return fail(leaf.error());
  auto dir = server_dir();
  if (!dir) return fail(dir.error());
  if (auto ready = prepare_dir(*dir); !ready) return fail(ready.error());
  const std::filesystem::path path = *dir / std::string(*leaf);
  auto addr = socket_address(path);
  if (!addr) return fail(addr.error());

  auto lock = take_name(path);
  if (!lock) return fail(lock.error());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(OsError::last());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return fail(OsError::last());
  }
  std::unique_ptr<Server::Impl> impl(new Server::Impl{path, std::move(*lock), stream_protocol::acceptor(executor)});
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return fail(OsError::last());
  boost::system::error_code ec;
  impl->acceptor.assign(stream_protocol(), fd.get(), ec);
  if (ec) return fail(os_error(ec));
  fd.release();
  return Server(std::move(impl));
}

Result<std::vector<std::filesystem::path>, OsError> client_paths(std::string_view name) {
  auto leaf = leaf_name(name);
  if (!leaf) return fail(leaf.error());
  const std::string file(*leaf);
  if (auto dir = dir_override()) return std::vector<std::filesystem::path>{*dir / file};
  std::vector<std::filesystem::path> paths{std::filesystem::path(kMachineDir) / file};
  if (::geteuid() != 0) {
    if (auto dir = user_runtime_dir()) paths.push_back(*dir / file);
  }
  return paths;
}

Result<std::uint32_t, OsError> socket_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(OsError::last());
  if (!S_ISSOCK(st.st_mode)) return fail(OsError::from_errno(ENOTSOCK));
  return static_cast<std::uint32_t>(st.st_uid);
}

bool agent_answers(std::string_view name) {
  auto paths = client_paths(name);
  if (!paths) return false;
  for (const auto& path : *paths) {
    auto owner = socket_owner(path);
    if (!owner || !owner_trusted(*owner, ::geteuid())) continue;
    auto addr = socket_address(path);
    if (!addr) continue;
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) return true;
  }
  return false;
}

}  // namespace zelk::ipc::pipe
