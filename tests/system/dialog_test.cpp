/*
 * On Linux only, checks that console_attached accepts terminals, pipes, sockets and regular files
 * but rejects /dev/null, /dev/zero, directories and closed descriptors. It also checks that
 * report_error writes its text to standard error and that a write to a pipe with no reader reports
 * failure instead of killing the process.
 */
#ifdef __linux__

#include "system/dialog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "support/files.hpp"
#include "system/dialog_linux.hpp"

namespace zelk::system::dialog {
namespace {

TEST(DialogConsole, TerminalsPipesSocketsAndFilesAreAConsole) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The write end of a pipe counts, as does one end of a socket pair.
  EXPECT_TRUE(console_attached(pipe_fds[1]));

  int socks[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socks), 0);
  EXPECT_TRUE(console_attached(socks[0]));

  // O_NOCTTY keeps the new pseudo-terminal from becoming this process's controlling terminal.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_TRUE(console_attached(terminal));

  test::TempDir tmp;
  const int file = ::open((tmp / "err.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  EXPECT_TRUE(console_attached(file));

  for (int fd : {pipe_fds[0], pipe_fds[1], socks[0], socks[1], terminal, file}) ::close(fd);
}

TEST(DialogConsole, NullDeviceDirectoriesAndClosedAreNot) {
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(console_attached(null));
  const int zero = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  EXPECT_FALSE(console_attached(zero));
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_FALSE(console_attached(dir));
  for (int fd : {null, zero, dir}) ::close(fd);
  // -1 is never an open descriptor.
  EXPECT_FALSE(console_attached(-1));
}

// Points standard error somewhere else for the test's duration.
class StderrRedirect {
 public:
  // saved_ holds a duplicate of the original standard error so the destructor can put it back
  // after dup2 replaces it.
  explicit StderrRedirect(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  int saved_;
};

TEST(DialogReportError, WritesTheTextAndANewlineToTheConsole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StderrRedirect redirect(fds[1]);
    report_error("no LOCALAPPDATA to keep the identity in");
  }
  ::close(fds[1]);
  // The redirect has already restored standard error and the write end is closed, so the read loop
  // reaches end of file instead of blocking.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "no LOCALAPPDATA to keep the identity in\n");
}

TEST(DialogReportError, AClosedPipeNeitherKillsNorClaimsSuccess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With the read end closed, any write to the pipe fails; written starts true, so false can only
  // come from the call.
  bool written = true;
  {
    StderrRedirect redirect(fds[1]);
    // Without the guard the write would raise SIGPIPE and end the test run.
    written = write_to_parent_console("lost\n");
  }
  ::close(fds[1]);
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace zelk::system::dialog

#endif  // __linux__
