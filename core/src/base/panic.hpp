// The process-wide fatal-error machinery.
//
// `zelk::panic` and anything that reaches std::terminate (an exception that
// leaves a thread, a throw out of a noexcept function, a bare std::terminate)
// run the installed panic hook on the failing thread and then abort the
// process. A panic while the hook runs on the same thread aborts at once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace zelk {

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  // Where `zelk::panic` was called; nothing for an uncaught exception or a
  // bare std::terminate.
  std::optional<PanicLocation> location;
  // The payload when it is a text: the panic's message, an exception's what(),
  // a thrown string.
  std::optional<std::string> payload;
  // The type of an uncaught exception that is not a thrown string.
  std::optional<std::string> exception_type;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook (no earlier hook is called) and installs the
// std::terminate handler that feeds it. Meant for start-up, before the process
// starts threads of its own; a replaced hook is kept alive, since another
// thread may be running it.
void set_panic_hook(PanicHook hook);

// Runs the hook with the caller's location and the message, then aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// What the terminate handler reports for an exception (or for none).
PanicInfo describe_exception(std::exception_ptr error);

// "panicked at {file}:{line}:{column}", or "panicked at unknown location"
// followed by " (uncaught {type})" for an exception, then ":\n{payload}" when
// the payload is a text.
std::string panic_message(const PanicInfo& info);

}  // namespace zelk
