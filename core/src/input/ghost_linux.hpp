// The Linux side of the ghost pointer: an override-redirect window on the X
// server named by DISPLAY, drawn with an ARGB visual where the server has
// one, with an empty input shape so that clicks go through.
#pragma once

#include <optional>

namespace zelk::input::ghost::linux_ghost {

// The arrow window once shown, for tests that look at it from a connection of
// their own; nothing before that.
std::optional<unsigned long> window_id();

}  // namespace zelk::input::ghost::linux_ghost
