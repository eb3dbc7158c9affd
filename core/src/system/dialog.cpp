/*
 * Sends an error line to the parent console, falling back to an error box.
 */
#include "system/dialog.hpp"

#include <string>

namespace zelk::system::dialog {

void report_error(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  if (write_to_parent_console(line)) return;
  show_error_box(kErrorTitle, text);
}

}  // namespace zelk::system::dialog
