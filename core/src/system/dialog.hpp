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

// Attaches to the parent console and writes the line to standard error; false
// when there is no console to attach or the line could not be written.
bool write_to_parent_console(std::string_view line);

// The error box with no owner window and an OK button; on Linux, where no
// desktop may be there to show it, the text is recorded in the system log.
void show_error_box(std::string_view title, std::string_view text);

}  // namespace zelk::system::dialog
