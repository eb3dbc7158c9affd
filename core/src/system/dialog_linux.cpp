#include <string>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "system/dialog.hpp"
#include "system/dialog_linux.hpp"
#include "system/posix_linux.hpp"

namespace zelk::system::dialog {

bool console_attached(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)) return true;
  // Among character devices only a terminal is a console; /dev/null is not.
  return S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}

bool write_to_parent_console(std::string_view line) {
  if (!console_attached(STDERR_FILENO)) return false;
  return posix::write_all(STDERR_FILENO, line).has_value();
}

void use_parent_console_for_output() {}

void show_error_box(std::string_view title, std::string_view text) {
  // openlog keeps the pointer, so the ident must outlive the closelog.
  const std::string ident(title);
  const std::string message(text);
  ::openlog(ident.c_str(), LOG_PID, LOG_USER);
  ::syslog(LOG_ERR, "%s", message.c_str());
  ::closelog();
}

}  // namespace zelk::system::dialog
