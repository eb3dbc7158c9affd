/*
 * Exercises the named-pipe transport on Windows against real pipes made in this process. Servers
 * come from create_server_instance and clients from connect_client, and each accepted Connection
 * reports the peer's process, session and uid. The Win32Pipe fixture gives each test a pipe name
 * of its own and an access list that names this account as owner. Its helpers move whole lines
 * through ByteStream and LineReader by running each coroutine to completion on ctx_. The tests
 * cover requests and outgoing lines over two connections, peers in this and another process, and
 * the protected list on every instance. They also cover refusals by list, by owner and by the
 * first-instance rule, and names that are not pipe names.
 */
#include <atomic>
#include <string>

#include <boost/asio/io_context.hpp>

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include "ipc/pipe_win32.hpp"
#include "pipe/outgoing.hpp"
#include "pipe/request_line.hpp"
#include "runtime/helpers.hpp"
#include "support/wine.hpp"
#include "system/win.hpp"

namespace zelk::ipc::pipe {
namespace {

namespace asio = boost::asio;
using runtime::testing::run;

// Both ends are compared with this process's session. The call's result is not checked, so a
// failed lookup leaves 0.
std::uint32_t own_session() {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return session;
}

// A pipe name of its own for each test, so that tests never meet the
// machine's agent or each other.
class Win32Pipe : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart. The static atomic counter keeps fixtures
  // within one process apart, so each fixture gets a name no earlier fixture used.
  Win32Pipe() {
    static std::atomic<int> counter{0};
    name_ = "\\\\.\\pipe\\zelk-remote-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
  }

  // The account's own SID as SDDL text ("S-1-5-21-...").
  static std::string own_sid() {
    // own_sid runs while own_sddl_ is initialised. A throw here fails the fixture's construction,
    // so no test runs with a list that lacks the owner part.
    auto sid = system::win::process_user_sid();
    if (!sid) throw std::runtime_error(sid.error().text());
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid->data(), &text)) throw std::runtime_error("unconvertible SID");
    // LocalMemory holds the buffer that ConvertSidToStringSidW allocated until narrow has built
    // the returned string from it.
    const system::win32::LocalMemory owned(text);
    return system::win32::narrow(text);
  }

  // The agent's list for an account that is not LocalSystem, with this
  // account named as owner: the default owner of an elevated account is the
  // Administrators group, whose pipe a desktop application rightly refuses.
  Server serve() {
    // This uses the same access list as security_for(false), with this account's owner part put in
    // front. A failure throws, which ends the test at once.
    auto server = create_server_instance(name_, Security{false, own_sddl_}, ctx_.get_executor());
    if (!server) throw std::runtime_error(server.error().text());
    return std::move(*server);
  }

  // Connects a client and accepts it on the server side.
  std::pair<Connection, Connection> connect(Server& server) {
    // The client opens the pipe first, and then run drives the server's accept to completion. The
    // pair comes back client first and server side second.
    auto client = connect_client(name_, ctx_.get_executor());
    if (!client) throw std::runtime_error(client.error().text());
    auto accepted = run(ctx_, server.accept());
    if (!accepted) throw std::runtime_error(accepted.error().text());
    return {std::move(*client), std::move(*accepted)};
  }

  // The line is taken by value so the line feed can be appended without touching the caller's
  // string, and write_all sends the whole buffer.
  static asio::awaitable<Result<void, OsError>> write_line(ByteStream& stream, std::string line) {
    line.push_back('\n');
    co_return co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }

  // The three outcomes of next_line are folded into text so that tests can compare with EXPECT_EQ.
  // An error becomes its text with a prefix, the end of input becomes "end", and a line is
  // returned as itself.
  static asio::awaitable<std::string> read_line(LineReader& reader) {
    auto outcome = co_await reader.next_line();
    if (!outcome) co_return "error: " + outcome.error().text();
    if (!*outcome) co_return "end";
    co_return std::string(**outcome);
  }

  asio::io_context ctx_;
  std::string name_;
  // Built when the fixture is constructed. own_sid throws if the account's SID cannot be read or
  // converted.
  std::string own_sddl_ = "O:" + own_sid() + std::string(security_for(false).sddl);
};

// Two clients share one server. The test checks that requests stay apart, that one outgoing line
// is delivered to both, and that closing one client leaves the other working.
TEST_F(Win32Pipe, TwoClientsSendRequestsAndBothReceiveEveryOutgoingLine) {
  Server server = serve();
  auto [client_a, served_a] = connect(server);
  auto [client_b, served_b] = connect(server);

  // Each client's request reaches the server as a request of its own.
  ASSERT_TRUE(run(ctx_, write_line(*client_a.stream, R"({"Command":"End"})")));
  ASSERT_TRUE(run(ctx_, write_line(*client_b.stream, R"({"Command":{"SetLockOnEnd":true}})")));
  LineReader from_a(*served_a.stream);
  LineReader from_b(*served_b.stream);
  auto request_a = run(ctx_, read_request_line(from_a));
  auto request_b = run(ctx_, read_request_line(from_b));
  ASSERT_TRUE(std::holds_alternative<session::Request>(request_a));
  ASSERT_TRUE(std::holds_alternative<session::Request>(request_b));
  // The two requests differ, so an equal pair would mean that one connection delivered the other's
  // line.
  EXPECT_NE(std::get<session::Request>(request_a), std::get<session::Request>(request_b));

  // One outgoing line written to both connections arrives whole at both.
  std::string line;
  // write_outgoing serialises a Presence into line. The same text is then sent on both server ends
  // and must come back unchanged at each client.
  ASSERT_TRUE(session::write_outgoing(session::Outgoing{session::Presence{"123456789", true, std::nullopt}}, line));
  for (Connection* served : {&served_a, &served_b}) ASSERT_TRUE(run(ctx_, write_line(*served->stream, line)));
  LineReader at_a(*client_a.stream);
  LineReader at_b(*client_b.stream);
  EXPECT_EQ(run(ctx_, read_line(at_a)), line);
  EXPECT_EQ(run(ctx_, read_line(at_b)), line);

  // A client that goes away ends its input; the other is untouched.
  client_a.stream.reset();
  // Once client_a's stream is reset, the server's reader for that connection sees EndOfInput
  // instead of an error or a hang.
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(run(ctx_, read_request_line(from_a))));
  ASSERT_TRUE(run(ctx_, write_line(*served_b.stream, line)));
  EXPECT_EQ(run(ctx_, read_line(at_b)), line);
}

TEST_F(Win32Pipe, BothEndsReadBackTheOtherSidesProcessAndSession) {
  Server server = serve();
  auto [client, served] = connect(server);
  // Both ends live in this process, so each one reports the current process id and session as its
  // peer.
  EXPECT_EQ(served.peer.process_id, ::GetCurrentProcessId());
  EXPECT_EQ(served.peer.session_id, own_session());
  EXPECT_EQ(client.peer.process_id, ::GetCurrentProcessId());
  EXPECT_EQ(client.peer.session_id, own_session());
  // Not LocalSystem: the agent compares the client's session.
  if (own_session() != 0) {
    // Outside session 0, the peer's uid field carries the session number.
    EXPECT_EQ(served.peer.uid, own_session());
  }
}

// cmd.exe's redirection writes one request line into the pipe from a child process. The accepted
// peer must report the child's process id and this session.
TEST_F(Win32Pipe, AClientInAnotherProcessIsReadBackAsThatProcess) {
  Server server = serve();
  // cmd.exe opens the pipe by name for its output redirection.
  std::wstring command = L"cmd.exe /c echo {\"Command\":\"End\"}> " + system::win32::wide(name_);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CREATE_NO_WINDOW starts the child without a console window. The handles are wrapped right
  // after, so they are closed on every way out, failed assertions included.
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &process));
  const system::win32::UniqueHandle process_handle(process.hProcess);
  const system::win32::UniqueHandle thread_handle(process.hThread);
  // accept completes when the child opens the pipe for its redirection.
  auto served = run(ctx_, server.accept());
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(served->peer.process_id, process.dwProcessId);
  EXPECT_EQ(served->peer.session_id, own_session());
  LineReader reader(*served->stream);
  EXPECT_TRUE(std::holds_alternative<session::Request>(run(ctx_, read_request_line(reader))));
  // After its line has been read, the child is given up to 30 seconds to exit.
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 30'000), WAIT_OBJECT_0);
}

// The access list of the instance a client opens: whether it is protected,
// and for each entry the account it allows ("SY", "BA", "IU" or "other").
std::pair<bool, std::vector<std::string>> access_list(HANDLE pipe) {
  // The DACL points into the descriptor that GetSecurityInfo allocates, so the descriptor's owner,
  // declared below, must outlive the loop.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Only the DACL is asked for. A failure returns an unprotected result with a marker entry, which
  // fails the caller's comparison instead of crashing.
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return {false, {"unreadable"}};
  }
  const system::win32::LocalMemory owned(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  std::vector<std::string> accounts;
  // A null DACL gives no entries. Entries that GetAce cannot return are skipped, and entries of
  // any type other than allow are recorded as marker text so that they show up in the comparison.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      accounts.push_back("not an allow entry");
      continue;
    }
    // SidStart is the first word of the SID stored inline in the entry, so its address is the SID
    // itself.
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    accounts.push_back(::IsWellKnownSid(sid, WinLocalSystemSid)            ? "SY"
                       : ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ? "BA"
                       : ::IsWellKnownSid(sid, WinInteractiveSid)           ? "IU"
                                                                            : "other");
  }
  // Returns whether the list is protected, together with the accounts in list order.
  return {(control & SE_DACL_PROTECTED) != 0, accounts};
}

// Each pass opens a raw handle with READ_CONTROL, reads the instance's list and then accepts. The
// list is therefore checked on the first instance and again on an instance opened after an accept.
TEST_F(Win32Pipe, TheFirstAndTheNextInstancesCarryTheProtectedList) {
  Server server = serve();
  for (int instance = 0; instance < 2; ++instance) {
    // Share mode 0 and OPEN_EXISTING: the open succeeds only if a server instance of this name is
    // waiting.
    const system::win32::UniqueHandle raw(::CreateFileW(system::win32::wide(name_).c_str(),
                                                        GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0,
                                                        nullptr));
    ASSERT_TRUE(raw) << "instance " << instance;
    const auto [is_protected, accounts] = access_list(raw.get());
    EXPECT_TRUE(is_protected) << "instance " << instance;
    EXPECT_EQ(accounts, (std::vector<std::string>{"SY", "BA", "IU"})) << "instance " << instance;
    // Accepting this open lets the loop's next open be served.
    ASSERT_TRUE(run(ctx_, server.accept()));
  }
}

// Creation must still succeed. Only the client's open fails, which shows that the list is checked
// when the pipe is opened.
TEST_F(Win32Pipe, TheListKeepsOtherAccountsOut) {
  ZELK_SKIP_UNDER_WINE("Wine checks no pipe access list: a pipe that denies everyone still opens");
  // A list that denies everyone, this account included, must keep this
  // process out: the system checks it at every open.
  auto server = create_server_instance(name_, Security{false, "D:P(D;;GA;;;WD)"}, ctx_.get_executor());
  ASSERT_TRUE(server) << server.error().text();
  // This process made the pipe, yet the deny entry still keeps it out.
  auto client = connect_client(name_, ctx_.get_executor());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, ERROR_ACCESS_DENIED);
}

// The list still lets this account in, so only the owner differs from serve(). connect_client must
// refuse the pipe on its owner alone. If this account may not set that owner, the test is skipped.
TEST_F(Win32Pipe, APipeOwnedByAnotherAccountIsRefused) {
  const std::string sddl = "O:BA" + std::string(security_for(false).sddl);
  auto server = create_server_instance(name_, Security{false, sddl}, ctx_.get_executor());
  if (!server) GTEST_SKIP() << "this account may not name the Administrators as owner: " << server.error().text();
  auto client = connect_client(name_, ctx_.get_executor());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, ERROR_ACCESS_DENIED);
}

// While the first server lives, a second creation of the same name fails with ERROR_ACCESS_DENIED
// and does not add an instance.
TEST_F(Win32Pipe, ASecondServerOfTheSameNameIsRefused) {
  ZELK_SKIP_UNDER_WINE("Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: a second server of the name is created");
  Server server = serve();
  auto second = create_server_instance(name_, security_for(false), ctx_.get_executor());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ERROR_ACCESS_DENIED);
}

// The names leaf_name rejects are also refused on creation.
TEST_F(Win32Pipe, NamesThatAreNoPipeNamesAreRefused) {
  for (const std::string_view bad : {"zelk-remote", "\\\\.\\pipe\\", "\\\\.\\pipe\\a\\b", "\\\\server\\pipe\\x"}) {
    EXPECT_FALSE(create_server_instance(bad, security_for(false), ctx_.get_executor())) << bad;
  }
  // This name has no server, so the client's open finds nothing.
  auto missing = connect_client("\\\\.\\pipe\\zelk-remote-test-nobody-here", ctx_.get_executor());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
  // all_instances_busy does not count ERROR_FILE_NOT_FOUND as a pipe whose instances are all busy.
  EXPECT_FALSE(all_instances_busy(missing.error()));
}

}  // namespace
}  // namespace zelk::ipc::pipe
