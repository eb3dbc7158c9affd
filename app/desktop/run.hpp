// The desktop role's body once the process frame is ready: the toolkit, the
// fonts, the interface, the message loop.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "desktop/app.hpp"
#include "desktop/toolkit.hpp"

namespace zelk::desktop {

// The system's window toolkit (Win32, or GTK 3 on Linux); fails with a clear
// text when there is no display to show windows on.
Result<std::unique_ptr<Toolkit>> make_system_toolkit();
// The real file dialog, elevated set-up, restart and signature check.
SystemHooks system_hooks();

// Runs the desktop interface until "Quit".
Result<void> run_desktop(const std::filesystem::path& data_dir);

}  // namespace zelk::desktop
