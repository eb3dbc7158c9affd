/*
 * Stop signals are taken by waiting for them rather than by a handler. block_stop_signals runs
 * early in main, so that every later thread inherits the blocked mask and a signal stays pending.
 * wait_for_stop_signal then collects it with sigwait on a plain thread, and stop_signal reads it
 * from a signalfd inside an Asio coroutine.
 */
#include "system/stop_signal.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::system {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void wait_for_stop_signal() {
  const sigset_t set = stop_set();
  // sigwait only works for blocked signals, so this call also covers a caller that never ran
  // block_stop_signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

boost::asio::awaitable<void> stop_signal() {
  // The signals are blocked (see block_stop_signals) and read from a signalfd,
  // so one that arrived early is still pending here.
  const sigset_t set = stop_set();
  // With SFD_NONBLOCK, a read after a readiness whose signal someone else already took returns an
  // error instead of stalling the executor's thread.
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "signalfd");
  boost::asio::posix::stream_descriptor stream(co_await boost::asio::this_coro::executor, fd);
  signalfd_siginfo info{};
  for (;;) {
    co_await stream.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               boost::asio::use_awaitable);
    const ssize_t n = ::read(fd, &info, sizeof info);
    // A short or failed read leaves no signal consumed, so the loop waits again; a full read
    // removes the pending signal.
    if (n == static_cast<ssize_t>(sizeof info)) co_return;
  }
}

}  // namespace zelk::system
