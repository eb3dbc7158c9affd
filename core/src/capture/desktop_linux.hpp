// The Linux side of the desktop seam. X has one desktop; its name stands in
// for the input desktop's, and tests change it to play a switch to another
// desktop (such as the secure one).
#pragma once

#include <string>

namespace zelk::capture::linux_desktop {

// The name the input desktop reports from now on ("Default" at start).
void set_input_desktop_name(std::string name);

}  // namespace zelk::capture::linux_desktop
