// The Windows side of the monitor list: DXGI outputs attached to the desktop,
// or the monitors EnumDisplayMonitors reports.
#include "capture/monitors.hpp"

#include <dxgi.h>

#include <cstdlib>
#include <limits>

#include "capture/os_error_win32.hpp"

namespace zelk::capture {
namespace {

// Releases a COM object on every way out.
template <class T>
struct Com {
  // Filled through &p by the creating or enumerating call; released when it leaves scope.
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
};

// The name in a fixed field: up to the first NUL, or the whole field.
std::string device_name(const wchar_t* field, std::size_t size) {
  // Stops at the field's size even without a NUL, so a full 32-slot field yields all 32
  // characters.
  std::size_t length = 0;
  while (length < size && field[length] != 0) ++length;
  return system::win32::narrow(std::wstring_view(field, length));
}

// Declared ahead so that gdi_monitors can pass it before its definition.
BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM context);

class Win32MonitorSources final : public MonitorSources {
 public:
  // Walks adapter a and output o until each reports DXGI_ERROR_NOT_FOUND. Any other failure
  // discards the whole list. Detached outputs are skipped but still use up their index o.
  Result<std::vector<media::DisplayOutput>, CaptureError> duplication_outputs() override {
    Com<IDXGIFactory1> factory;
    if (const HRESULT hr = ::CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory.p));
        FAILED(hr) || !factory.p)
      return fail(win32::os_error(FAILED(hr) ? hr : E_POINTER));
    std::vector<media::DisplayOutput> list;
    for (UINT a = 0;; ++a) {
      Com<IDXGIAdapter1> adapter;
      HRESULT hr = factory.p->EnumAdapters1(a, &adapter.p);
      if (hr == DXGI_ERROR_NOT_FOUND) break;
      if (FAILED(hr) || !adapter.p) return fail(win32::os_error(FAILED(hr) ? hr : E_POINTER));
      for (UINT o = 0;; ++o) {
        Com<IDXGIOutput> output;
        hr = adapter.p->EnumOutputs(o, &output.p);
        if (hr == DXGI_ERROR_NOT_FOUND) break;
        if (FAILED(hr) || !output.p) return fail(win32::os_error(FAILED(hr) ? hr : E_POINTER));
        DXGI_OUTPUT_DESC desc{};
        if (hr = output.p->GetDesc(&desc); FAILED(hr)) return fail(win32::os_error(hr));
        if (!desc.AttachedToDesktop) continue;
        const RECT& r = desc.DesktopCoordinates;
        // The width is computed in 64 bits so the subtraction cannot overflow: left -1920 and
        // right 0 give 1920.
        list.push_back({.name = device_name(desc.DeviceName, 32), .x = r.left, .y = r.top,
                        .width = static_cast<std::uint32_t>(std::abs(std::int64_t{r.right} - r.left)),
                        .height = static_cast<std::uint32_t>(std::abs(std::int64_t{r.bottom} - r.top)),
                        .adapter = a, .output = o});
      }
    }
    return list;
  }

  std::vector<media::DisplayOutput> gdi_monitors() override {
    std::vector<media::DisplayOutput> list;
    ::EnumDisplayMonitors(nullptr, nullptr, &add_monitor, reinterpret_cast<LPARAM>(&list));
    return list;
  }
};

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
  auto& list = *reinterpret_cast<std::vector<media::DisplayOutput>*>(context);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;  // 104
  // A monitor whose info cannot be read is skipped, and TRUE keeps the enumeration going.
  if (!::GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  // The position in the list becomes the output number, capped at the largest uint32.
  const auto position = std::min<std::size_t>(list.size(), std::numeric_limits<std::uint32_t>::max());
  list.push_back({.name = device_name(info.szDevice, CCHDEVICENAME), .x = r.left, .y = r.top,
                  .width = static_cast<std::uint32_t>(std::abs(std::int64_t{r.right} - r.left)),
                  .height = static_cast<std::uint32_t>(std::abs(std::int64_t{r.bottom} - r.top)),
                  .adapter = media::kNoAdapter, .output = static_cast<std::uint32_t>(position)});
  return TRUE;
}

}  // namespace

MonitorSources& system_monitor_sources() {
  // A single instance for the process, built on the first call.
  static Win32MonitorSources sources;
  return sources;
}

}  // namespace zelk::capture
