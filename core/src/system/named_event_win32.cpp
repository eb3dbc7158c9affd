#include "system/named_event.hpp"

#include "system/win32_support.hpp"

#include <aclapi.h>

#include <algorithm>
#include <utility>


namespace zelk::system::named_event {
namespace {

// LocalSystem only: no other account may set the event or wait on it.
constexpr std::string_view kEventSddl = "D:P(A;;GA;;;SY)";

}  // namespace

Result<NamedEvent, OsError> NamedEvent::create(std::string_view name) {
  auto descriptor = win32::descriptor_from_sddl(kEventSddl);
  if (!descriptor) return fail(descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  // Auto-reset, unset. When the event exists already this handle joins it.
  const HANDLE h = ::CreateEventW(&attributes, FALSE, FALSE, win32::wide(name).c_str());
  if (h == nullptr) return fail(win32::last_os_error());
  return NamedEvent(h);
}

Result<NamedEvent, OsError> NamedEvent::open(std::string_view name) {
  // Only the right to set it: never creates, never waits.
  const HANDLE h = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, win32::wide(name).c_str());
  if (h == nullptr) return fail(win32::last_os_error());
  return NamedEvent(h);
}

NamedEvent::NamedEvent(NamedEvent&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

NamedEvent::~NamedEvent() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

Result<void, OsError> NamedEvent::set() {
  if (handle_ == nullptr || !::SetEvent(handle_)) {
    return fail(handle_ == nullptr ? win32::os_error(ERROR_INVALID_HANDLE) : win32::last_os_error());
  }
  return {};
}

Result<bool, OsError> NamedEvent::wait(std::chrono::milliseconds timeout) {
  if (handle_ == nullptr) return fail(win32::os_error(ERROR_INVALID_HANDLE));
  // INFINITE is 0xFFFFFFFF: stay one below it.
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1);
  const DWORD result = ::WaitForSingleObject(handle_, static_cast<DWORD>(ms));
  if (result == WAIT_OBJECT_0) return true;
  if (result == WAIT_TIMEOUT) return false;
  return fail(win32::last_os_error());
}

}  // namespace zelk::system::named_event
