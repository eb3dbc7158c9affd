// A named auto-reset event shared between processes: the service creates one,
// another process opens it by name and sets it, the service waits on it.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace zelk::system::named_event {

// One handle to a named event. Owned by one thread at a time, except that
// `set` and `wait` may run on two threads at once. Released, it closes the
// handle; the event lives on while some process holds it.
class NamedEvent {
 public:
  // Creates the event, unset and auto-reset, reachable by the machine's own
  // account only; when it exists already, this handle joins it. The handle
  // may set and wait.
  static Result<NamedEvent, OsError> create(std::string_view name);

  // Opens an existing event to set it. Never creates anything: with nobody
  // holding the event the error is the system's "not found"; for an account
  // that may not touch it, "access denied".
  static Result<NamedEvent, OsError> open(std::string_view name);

  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  // Sets the event; setting a set event changes nothing.
  Result<void, OsError> set();

  // Waits up to `timeout` (zero only looks) for the event to be set. True
  // when it was, and then it is reset: one waiter is released per setting.
  // Only a handle from `create` may wait.
  Result<bool, OsError> wait(std::chrono::milliseconds timeout);

 private:
#ifdef _WIN32
  explicit NamedEvent(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
#else
  NamedEvent(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  void close_all();
  int read_fd_ = -1;   // only for the creating side
  int write_fd_ = -1;
#endif
};

}  // namespace zelk::system::named_event
