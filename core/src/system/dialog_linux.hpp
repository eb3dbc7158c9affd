// The Linux side of the error report.
#pragma once

namespace zelk::system::dialog {

// Whether a descriptor reaches someone who reads the process's output: a
// terminal, a pipe, a socket (the service manager's journal) or a regular
// file the starter redirected the output into. A closed descriptor,
// /dev/null and other devices do not: a process started that way has no
// console to report to.
bool console_attached(int fd);

}  // namespace zelk::system::dialog
