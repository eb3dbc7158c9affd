#include "capture/desktop_linux.hpp"

#include <mutex>

#include "capture/desktop.hpp"

namespace zelk::capture {
namespace {

// Guards the current name.
std::mutex name_mutex;
std::string input_name = "Default";

// A handle is never 0, so that every open desktop can be told from none.
class LinuxDesktopPort final : public DesktopPort {
 public:
  Result<Handle, CaptureError> open_input_desktop() override { return 1; }
  Result<std::string, CaptureError> desktop_name(Handle) override {
    std::lock_guard lock(name_mutex);
    return input_name;
  }
  Result<void, CaptureError> set_thread_desktop(Handle) override { return {}; }
  void close_desktop(Handle) override {}
};

}  // namespace

DesktopPort& system_desktop_port() {
  // Never destroyed: a capture thread ends on its own after its session, and
  // may still close its desktop while the process exits.
  static auto* port = new LinuxDesktopPort;
  return *port;
}

namespace linux_desktop {

void set_input_desktop_name(std::string name) {
  std::lock_guard lock(name_mutex);
  input_name = std::move(name);
}

}  // namespace linux_desktop
}  // namespace zelk::capture
