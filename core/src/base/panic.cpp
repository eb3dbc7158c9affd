#include "base/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

namespace zelk {
namespace {

// Written once per `set_panic_hook`; never freed (see the header).
std::atomic<const PanicHook*> g_hook{nullptr};

void write_stderr(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void run_hook_and_abort(const PanicInfo& info) noexcept {
  // A panic (or a terminate) raised by the hook itself must not start it again.
  thread_local bool in_hook = false;
  if (in_hook) {
    write_stderr("panicked while processing a panic; aborting\n");
    std::abort();
  }
  in_hook = true;
  try {
    if (const PanicHook* hook = g_hook.load(std::memory_order_acquire); hook != nullptr && *hook) {
      (*hook)(info);
    } else {
      write_stderr(panic_message(info) + "\n");
    }
  } catch (...) {
    // The hook must not throw; whatever it threw, the process ends as planned.
  }
  std::abort();
}

[[noreturn]] void on_terminate() noexcept {
  PanicInfo info;
  try {
    info = describe_exception(std::current_exception());
  } catch (...) {
    // Out of memory while describing it: report what little is known.
  }
  run_hook_and_abort(info);
}

// The demangled type of the exception being handled, inside a catch block.
std::optional<std::string> current_exception_type() {
#if defined(__GNUC__)
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return std::nullopt;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                  &std::free);
  if (status == 0 && name) return std::string(name.get());
  return std::string(type->name());
#else
  return std::nullopt;
#endif
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  g_hook.store(new PanicHook(std::move(hook)), std::memory_order_release);
  std::set_terminate(&on_terminate);
}

void panic(std::string_view message, std::source_location where) {
  PanicInfo info;
  info.location = PanicLocation{where.file_name(), where.line(), where.column()};
  info.payload = std::string(message);
  run_hook_and_abort(info);
}

PanicInfo describe_exception(std::exception_ptr error) {
  PanicInfo info;
  if (!error) {
    info.payload = "terminate called without an active exception";
    return info;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    info.exception_type = current_exception_type();
    info.payload = e.what();
  } catch (const std::string& text) {
    info.payload = text;
  } catch (const char* text) {
    if (text != nullptr) info.payload = text;
  } catch (...) {
    info.exception_type = current_exception_type();
  }
  return info;
}

std::string panic_message(const PanicInfo& info) {
  std::string out = "panicked at ";
  if (info.location) {
    out += fmt::format("{}:{}:{}", info.location->file, info.location->line, info.location->column);
  } else {
    out += "unknown location";
    if (info.exception_type) out += fmt::format(" (uncaught {})", *info.exception_type);
  }
  if (info.payload) {
    out += ":\n";
    out += *info.payload;
  }
  return out;
}

}  // namespace zelk
