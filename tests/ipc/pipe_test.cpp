// The pipe seam on this system: names, the first-instance rule, peers and
// the owner check.
#include "ipc/pipe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/unix_client.hpp"
#include "runtime/helpers.hpp"
#include "support/files.hpp"
#include "system/scoped_env.hpp"

namespace zelk::ipc::pipe {
namespace {

namespace fs = std::filesystem;

// Each case pairs a name with the leaf expected from it. Only the local pipe prefix followed by
// one plain component yields a leaf. An empty leaf, a nested leaf with either kind of slash, a
// dot-dot leaf, a bare name and a remote server name all fail with EINVAL.
TEST(PipeNames, LeafOfAPipeName) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> leaf;
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\zelk-remote", "zelk-remote"},
      {"\\\\.\\pipe\\", std::nullopt},
      {"\\\\.\\pipe\\a\\b", std::nullopt},
      {"\\\\.\\pipe\\a/b", std::nullopt},
      {"\\\\.\\pipe\\..", std::nullopt},
      {"zelk-remote", std::nullopt},
      {"\\\\server\\pipe\\zelk-remote", std::nullopt},
  };
  for (const auto& c : cases) {
    auto leaf = leaf_name(c.name);
    if (c.leaf) {
      ASSERT_TRUE(leaf) << c.name;
      EXPECT_EQ(*leaf, *c.leaf);
    } else {
      ASSERT_FALSE(leaf) << c.name;
      EXPECT_EQ(leaf.error().code, EINVAL);
    }
  }
}

// owner_trusted accepts a pipe owned by root or by the caller's own uid. Being root as the caller
// does not widen this, as the fourth case shows.
TEST(PipeOwner, TrustedOnlyForRootOrTheCallersOwnAccount) {
  struct Case {
    std::uint32_t owner, caller;
    bool trusted;
  };
  const Case cases[] = {
      {0, 1000, true},      // the machine's agent
      {1000, 1000, true},   // an agent the user started
      {1001, 1000, false},  // another user's
      {1000, 0, false},     // root trusts no user's pipe
      {0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_trusted(c.owner, c.caller), c.trusted) << c.owner << " " << c.caller;
  }
}

// Both forms end in the same protected access list; only the form for the machine's account begins
// with an owner part.
TEST(PipeSecurity, OwnerLocalSystemOnlyForTheMachinesAccount) {
  EXPECT_EQ(security_for(true).sddl, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)");
  EXPECT_EQ(security_for(false).sddl, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)");
}

// Each test gets a fresh temporary folder, and the pipe folder variable points at it, so servers
// never bind in the system's usual place.
class PipeServer : public ::testing::Test {
 protected:
  PipeServer() { env_.set(std::string(kPipeDirVariable), dir_.path().string()); }

  // Every call asks for the same name with the non-machine security, so two calls compete for one
  // socket path.
  Result<Server, OsError> create() {
    return create_server_instance(kPipeName, security_for(false), ctx_.get_executor());
  }
  fs::path socket_path() const { return dir_.path() / "zelk-remote"; }

  test::TempDir dir_;
  zelk::testing::ScopedEnv env_;
  boost::asio::io_context ctx_;
};

// The inner block destroys the first server at its end. The checks after it show that ending a
// server removes its socket file and frees the name for a new server.
TEST_F(PipeServer, HoldsTheNameUntilItEnds) {
  {
    auto first = create();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->path(), socket_path());

    // While the first server lives, a second one fails instead of taking over the name.
    auto second = create();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Address already in use (os error 98)");
    EXPECT_TRUE(fs::exists(socket_path()));  // the first one is untouched
  }
  EXPECT_FALSE(fs::exists(socket_path()));
  auto again = create();
  EXPECT_TRUE(again) << again.error().text();
}

// bind creates the socket file, and close leaves it behind with nothing listening. create must
// tell this dead socket apart, replace it, and then take a real connection.
TEST_F(PipeServer, ReplacesTheSocketOfADeadServer) {
  // A socket file bound by a server that ended without removing it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path().c_str(), sizeof(addr.sun_path) - 1);
  // sun_path was filled with strncpy, leaving room for a terminating NUL, so a path longer than
  // the field is cut rather than overrunning it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socket_path()));

  auto server = create();
  ASSERT_TRUE(server) << server.error().text();
  test::UnixClient client(socket_path());
  EXPECT_TRUE(client.connected());
}

// A regular file at the socket path makes creation fail with EEXIST, and its content is left as it
// was.
TEST_F(PipeServer, NeverRemovesAFileThatIsNotASocket) {
  test::write_file(socket_path(), "keep me");
  auto server = create();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().code, EEXIST);
  EXPECT_EQ(test::read_file(socket_path()), "keep me");
}

// After chmod 0777 on the pipe folder, creation must put the folder back to 0755, clearing group
// and other write bits before it serves.
TEST_F(PipeServer, MendsItsOwnFolderThatOthersCouldWriteTo) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  auto server = create();
  ASSERT_TRUE(server) << server.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Only root may hand the folder to another uid. Creation must then fail with EPERM before any
// socket file is made.
TEST_F(PipeServer, RefusesAFolderOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  auto server = create();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().code, EPERM);
  EXPECT_FALSE(fs::exists(socket_path()));
}

// The client runs in this process, so the peer uid read on accept must equal the test's own
// effective uid.
TEST_F(PipeServer, AcceptsClientsWithTheirAccount) {
  auto server = create();
  ASSERT_TRUE(server) << server.error().text();

  struct stat st {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // whom to serve is the server's decision
  // socket_owner reports the uid that owns the socket file, which is the account that created the
  // server.
  auto owner = socket_owner(socket_path());
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, ::geteuid());

  test::UnixClient client(socket_path());
  ASSERT_TRUE(client.connected());
  // run drives the server's accept coroutine on ctx_ until it completes, after the client has
  // already connected.
  auto accepted = runtime::testing::run(ctx_, server->accept());
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->peer.uid, ::geteuid());

  // A line written on the accepted stream arrives at the client without its line feed, as
  // read_line returns it.
  std::string line = "hello";
  auto written = runtime::testing::run(ctx_, write_line(*accepted->stream, line));
  ASSERT_TRUE(written);
  EXPECT_EQ(client.read_line(), "hello");
}

// socket_owner refuses a regular file with ENOTSOCK instead of reporting its owner.
TEST_F(PipeServer, SocketOwnerRefusesWhatIsNotASocket) {
  test::write_file(socket_path(), "");
  auto owner = socket_owner(socket_path());
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().code, ENOTSOCK);
}

// With the override set, client_paths yields exactly one candidate: the socket in the override
// folder.
TEST_F(PipeServer, ClientsLookWhereTheOverrideSays) {
  auto paths = client_paths(kPipeName);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, std::vector<fs::path>{socket_path()});
}

}  // namespace
}  // namespace zelk::ipc::pipe
