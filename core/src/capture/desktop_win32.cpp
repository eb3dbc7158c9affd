// The Windows side of the desktop seam: the input desktop through
// OpenInputDesktop and SetThreadDesktop.
#include "capture/desktop.hpp"

#include <array>

#include "capture/os_error_win32.hpp"

namespace zelk::capture {
namespace {

class Win32DesktopPort final : public DesktopPort {
 public:
  Result<Handle, CaptureError> open_input_desktop() override {
    HDESK desktop = ::OpenInputDesktop(0, FALSE, GENERIC_ALL);
    if (!desktop) return fail(win32::last_error());
    return reinterpret_cast<Handle>(desktop);
  }
  Result<std::string, CaptureError> desktop_name(Handle desktop) override {
    std::array<wchar_t, 256> name{};
    if (!::GetUserObjectInformationW(reinterpret_cast<HDESK>(desktop), UOI_NAME, name.data(),
                                     static_cast<DWORD>(name.size() * sizeof(wchar_t)), nullptr))
      return fail(win32::last_error());
    std::size_t length = 0;
    while (length < name.size() && name[length] != 0) ++length;
    return system::win32::narrow(std::wstring_view(name.data(), length));
  }
  Result<void, CaptureError> set_thread_desktop(Handle desktop) override {
    if (!::SetThreadDesktop(reinterpret_cast<HDESK>(desktop))) return fail(win32::last_error());
    return {};
  }
  void close_desktop(Handle desktop) override { ::CloseDesktop(reinterpret_cast<HDESK>(desktop)); }
};

}  // namespace

DesktopPort& system_desktop_port() {
  // Never destroyed: a capture thread ends on its own after its session, and
  // may still close its desktop while the process exits.
  static auto* port = new Win32DesktopPort;
  return *port;
}

}  // namespace zelk::capture
