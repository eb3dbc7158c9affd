#include "legacy/desktop.hpp"

#include "logging/log.hpp"
#include "system/stop_signal.hpp"

namespace zelk::legacy {

Result<void> run_desktop(const std::filesystem::path& data_dir) {
  // The windows come with the desktop interface; until then the role keeps its
  // place in the process frame and ends on a stop signal.
  log::info(kTarget, "desktop application started",
            {log::display("data_dir", data_dir.string())});
  system::wait_for_stop_signal();
  log::info(kTarget, "desktop application stopped");
  return {};
}

}  // namespace zelk::legacy
