// The console session of a machine without logind: one session, number 1,
// which a test can switch to another number or to none.
#pragma once

#include <cstdint>
#include <optional>

namespace zelk::system::console {

// The stand-in's session while it lives; it also takes precedence over
// logind, so that tests behave alike on every machine. Owned by the test that
// makes it; one at a time. `set` may be called from any thread.
class ScopedConsoleSession {
 public:
  explicit ScopedConsoleSession(std::optional<std::uint32_t> session);
  ~ScopedConsoleSession();
  ScopedConsoleSession(const ScopedConsoleSession&) = delete;
  ScopedConsoleSession& operator=(const ScopedConsoleSession&) = delete;

  void set(std::optional<std::uint32_t> session);
};

}  // namespace zelk::system::console
