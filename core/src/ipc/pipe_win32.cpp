// The pipe as a Windows named pipe, on Boost.Asio's stream handles.
#include "ipc/pipe_win32.hpp"

#include "system/win32_support.hpp"

#include <aclapi.h>

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "ipc/pipe.hpp"
#include "system/win.hpp"

namespace zelk::ipc::pipe {
namespace {

namespace win32 = system::win32;
using boost::asio::windows::stream_handle;

constexpr DWORD kBufferBytes = 65'536;
// PIPE_REJECT_REMOTE_CLIENTS: only processes of this machine may connect.
constexpr DWORD kRejectRemoteClients = 0x00000008;

// A connected pipe instance as a byte stream. Unlike a socket, a pipe whose
// other end has closed reports ERROR_BROKEN_PIPE rather than end of file;
// here both are the end of the stream.
class PipeStream final : public ByteStream {
 public:
  explicit PipeStream(stream_handle handle) : handle_(std::move(handle)) {}

  boost::asio::awaitable<Result<std::size_t, OsError>> read_some(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await handle_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) co_return n;  // an error that came with bytes shows on the next read
    if (ec == boost::asio::error::eof || ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED) {
      co_return std::size_t{0};
    }
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(os_error(ec));
    co_return std::size_t{0};
  }

  boost::asio::awaitable<Result<void, OsError>> write_all(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] = co_await boost::asio::async_write(handle_, boost::asio::buffer(bytes.data(), bytes.size()),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(os_error(ec));
    co_return Result<void, OsError>{};
  }

 private:
  stream_handle handle_;
};

// Waits in overlapped mode until a client connects to the instance. A client
// that connected before the wait (ERROR_PIPE_CONNECTED) and one that has
// already closed its end again (ERROR_NO_DATA) both count as connected.
template <class Token>
auto async_connect_pipe(stream_handle& h, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&h](auto handler) {
        boost::asio::windows::overlapped_ptr ov(
            h.get_executor(), [handler = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
              std::move(handler)(ec);
            });
        const BOOL ok = ::ConnectNamedPipe(h.native_handle(), ov.get());
        const DWORD err = ::GetLastError();
        if (ok || err == ERROR_IO_PENDING) {
          ov.release();  // the completion arrives through the completion port
        } else if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) {
          ov.complete({}, 0);
        } else {
          ov.complete(boost::system::error_code(static_cast<int>(err), boost::asio::error::get_system_category()),
                      0);
        }
      },
      token);
}

Result<HANDLE, OsError> create_instance(const std::wstring& name, void* descriptor, bool first) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  const HANDLE h = ::CreateNamedPipeW(name.c_str(), open_mode,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | kRejectRemoteClients,
                                      PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, &attributes);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::last_os_error());
  return h;
}

// The user of a process's token; nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> process_account(DWORD pid) {
  const win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token_handle)) return std::nullopt;
  const win32::UniqueHandle token(token_handle);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer(size / 8 + 2, 0);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size)) {
    return std::nullopt;
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const auto* bytes = static_cast<const std::uint8_t*>(user->User.Sid);
  return std::vector<std::uint8_t>(bytes, bytes + ::GetLengthSid(user->User.Sid));
}

bool is_local_system_sid(const std::vector<std::uint8_t>& sid) {
  auto* raw = const_cast<std::uint8_t*>(sid.data());
  return ::IsValidSid(raw) && ::IsWellKnownSid(raw, WinLocalSystemSid);
}

// Who is at the other end. `uid` carries what the agent's check compares:
// 0 for a client running as LocalSystem, else the client's session (compared
// with the console session). A client of another account in session 0 (the
// services' session) gets none, so it is never taken for the machine's
// account.
PeerCredentials peer_of(HANDLE pipe) {
  PeerCredentials peer;
  ULONG pid = 0;
  if (::GetNamedPipeClientProcessId(pipe, &pid)) peer.process_id = pid;
  ULONG session = 0;
  if (::GetNamedPipeClientSessionId(pipe, &session)) peer.session_id = session;
  const auto account = peer.process_id ? process_account(*peer.process_id) : std::nullopt;
  if (account && is_local_system_sid(*account)) {
    peer.uid = 0;
  } else if (account && peer.session_id && *peer.session_id != 0) {
    peer.uid = *peer.session_id;
  }
  return peer;
}

}  // namespace

// Owned by the `Server`: the name, the descriptor every instance gets and the
// instance waiting for the next client.
struct Server::Impl {
  std::filesystem::path path;
  std::wstring name;
  win32::LocalMemory descriptor;
  boost::asio::any_io_executor executor;
  stream_handle listening;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

const std::filesystem::path& Server::path() const { return impl_->path; }

boost::asio::awaitable<Result<Connection, OsError>> Server::accept() {
  auto [ec] = co_await async_connect_pipe(impl_->listening, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(os_error(ec));
  // The next instance is up before the connected one is handed over, so the
  // name is never without a listener for longer than this.
  auto next = create_instance(impl_->name, impl_->descriptor.get(), false);
  if (!next) co_return fail(next.error());
  stream_handle connected = std::exchange(impl_->listening, stream_handle(impl_->executor, *next));
  const PeerCredentials peer = peer_of(connected.native_handle());
  co_return Connection{std::make_unique<PipeStream>(std::move(connected)), peer};
}

bool lacks_resources(const OsError& error) {
  switch (error.code) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
      return true;
    default:
      return false;
  }
}

Result<Server, OsError> create_server_instance(std::string_view name, const Security& security,
                                               const boost::asio::any_io_executor& executor) {
  auto leaf = leaf_name(name);
  if (!leaf) return fail(leaf.error());
  auto descriptor = win32::descriptor_from_sddl(security.sddl);
  if (!descriptor) return fail(descriptor.error());
  std::wstring wide_name = win32::wide(name);
  auto first = create_instance(wide_name, descriptor->get(), true);
  if (!first) return fail(first.error());
  auto impl = std::make_unique<Server::Impl>(Server::Impl{std::filesystem::path(wide_name), std::move(wide_name),
                                                          std::move(*descriptor), executor,
                                                          stream_handle(executor, *first)});
  return Server(std::move(impl));
}

Result<std::vector<std::filesystem::path>, OsError> client_paths(std::string_view name) {
  auto leaf = leaf_name(name);
  if (!leaf) return fail(leaf.error());
  return std::vector<std::filesystem::path>{std::filesystem::path(win32::wide(name))};
}

Result<std::uint32_t, OsError> socket_owner(const std::filesystem::path& /*path*/) {
  // Asking a pipe name for its owner would take the listening instance; the
  // owner is read from the connected handle instead (connect_client).
  return fail(win32::os_error(ERROR_NOT_SUPPORTED));
}

bool all_instances_busy(const OsError& error) { return error.code == ERROR_PIPE_BUSY; }

Result<Connection, OsError> connect_client(std::string_view name, const boost::asio::any_io_executor& executor) {
  auto leaf = leaf_name(name);
  if (!leaf) return fail(leaf.error());
  const HANDLE h = ::CreateFileW(win32::wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::last_os_error());
  stream_handle handle(executor, h);

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                         nullptr, &descriptor);
  const win32::LocalMemory owned(descriptor);
  if (status != ERROR_SUCCESS) return fail(win32::os_error(status));
  auto me = system::win::process_user_sid();
  if (!me) return fail(me.error());
  // The rule of owner_trusted, with 0 standing for LocalSystem, 1 for the
  // caller's own account and 2 for any other owner.
  constexpr std::uint32_t kCaller = 1;
  std::uint32_t owner_id = 2;
  if (::IsWellKnownSid(owner, WinLocalSystemSid)) {
    owner_id = 0;
  } else if (::EqualSid(owner, me->data())) {
    owner_id = kCaller;
  }
  if (!owner_trusted(owner_id, kCaller)) return fail(win32::os_error(ERROR_ACCESS_DENIED));

  PeerCredentials peer;
  ULONG pid = 0;
  if (::GetNamedPipeServerProcessId(h, &pid)) peer.process_id = pid;
  ULONG session = 0;
  if (::GetNamedPipeServerSessionId(h, &session)) peer.session_id = session;
  return Connection{std::make_unique<PipeStream>(std::move(handle)), peer};
}

bool agent_answers(std::string_view name) {
  if (!leaf_name(name)) return false;
  const HANDLE h = ::CreateFileW(win32::wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_PIPE_BUSY;
  ::CloseHandle(h);
  return true;
}

}  // namespace zelk::ipc::pipe
