#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace zelk {

std::string OsError::text() const { return fmt::format("{} (os error {})", message, code); }

OsError OsError::from_errno(int err) {
  char buf[256] = {};
#ifdef _WIN32
  // The C run-time's text for its errno values; Win32 codes have their own
  // errors (system/win32_support.hpp).
  const char* msg = strerror_s(buf, sizeof buf, err) == 0 ? buf : nullptr;
#else
  // strerror_r in its GNU form may return a static string rather than fill the buffer.
  const char* msg = strerror_r(err, buf, sizeof buf);
#endif
  return OsError{err, msg ? std::string(msg) : std::string("unknown error")};
}

OsError OsError::last() { return from_errno(errno); }

Error Error::context(std::string_view what) const {
  return Error(fmt::format("{}: {}", what, text_));
}

}  // namespace zelk
