// The one error report of a failing role: to the console the process was
// started from when there is one, else in a message box.
#pragma once

#include <string_view>

namespace zelk::system::dialog {

inline constexpr std::string_view kErrorTitle = "Zelk Remote";

// Writes the text and a newline to the parent console's standard error when
// one can be attached; otherwise (or when that write fails) shows the text in
// an error box titled "Zelk Remote", returning once it is closed.
void report_error(std::string_view text);

// Platform side (dialog_linux.cpp, dialog_win32.cpp).

// Writes the line to the standard error the process was started with when
// that is a console, pipe or file; on Windows a window program started
// without one writes to the console of the program that started it. False
// when there is no such place or the line could not be written.
bool write_to_parent_console(std::string_view line);

// A window program's standard output leads nowhere unless its starter handed
// one down: this points it at the console of the program that started it,
// when there is one, so that the set-up roles' lines reach a command prompt.
// Nothing to do where every program is given its standard output (Linux).
void use_parent_console_for_output();

// The error box with no owner window and an OK button; on Linux, where no
// desktop may be there to show it, the text is recorded in the system log.
void show_error_box(std::string_view title, std::string_view text);

}  // namespace zelk::system::dialog
