/*
 * Builds the user-facing text of a capture error.
 */
#include "capture/capture_error.hpp"

#include <fmt/format.h>

namespace zelk::capture {

std::string CaptureError::text() const {
  // For NotAttached the detail holds the monitor name; Os errors return the system message alone,
  // without the code.
  if (kind_ == Kind::NotAttached) return fmt::format("monitor {} is not attached to the desktop", detail_);
  return detail_;
}

}  // namespace zelk::capture
