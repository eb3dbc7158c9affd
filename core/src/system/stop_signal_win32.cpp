#include "system/stop_signal.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/system/system_error.hpp>

#include "system/win32_support.hpp"

namespace zelk::system {
namespace {

// Set once by the console's Ctrl+C, Ctrl+Break or close and never reset, so
// that a stop asked before anybody waits stays pending. Made on first use and
// kept for the process's life.
HANDLE stop_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_control(DWORD control) {
  switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      ::SetEvent(stop_event());
      return TRUE;
    default:
      return FALSE;  // log-off and shut-down: the system's own handling
  }
}

}  // namespace

void block_stop_signals() {
  // Registered once: the system would call a handler added twice twice.
  static std::once_flag registered;
  std::call_once(registered, [] {
    stop_event();
    ::SetConsoleCtrlHandler(on_console_control, TRUE);
  });
}

void unblock_stop_signals() {
  // The console's default handling ends the process.
  ::SetConsoleCtrlHandler(on_console_control, FALSE);
}

void wait_for_stop_signal() {
  block_stop_signals();
  ::WaitForSingleObject(stop_event(), INFINITE);
}

boost::asio::awaitable<void> stop_signal() {
  block_stop_signals();
  // The waiter owns a handle of its own to the one event.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), stop_event(), ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE,
                         0)) {
    throw boost::system::system_error(static_cast<int>(::GetLastError()), boost::system::system_category(),
                                      "DuplicateHandle");
  }
  boost::asio::windows::object_handle waiter(co_await boost::asio::this_coro::executor, copy);
  // The handle's wait takes no per-operation cancellation: a cancellation
  // of this coroutine (the other side of a race won) cancels it by hand.
  auto slot = (co_await boost::asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) slot.assign([&waiter](boost::asio::cancellation_type) { waiter.cancel(); });
  co_await waiter.async_wait(boost::asio::use_awaitable);
}

}  // namespace zelk::system
