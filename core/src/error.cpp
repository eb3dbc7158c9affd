#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace zelk {

std::string OsError::text() const { return fmt::format("{} (os error {})", message, code); }

OsError OsError::from_errno(int err) {
  // strerror_r in its GNU form may return a static string rather than fill the buffer.
  char buf[256] = {};
  const char* msg = strerror_r(err, buf, sizeof buf);
  return OsError{err, msg ? std::string(msg) : std::string("unknown error")};
}

OsError OsError::last() { return from_errno(errno); }

Error Error::context(std::string_view what) const {
  return Error(fmt::format("{}: {}", what, text_));
}

}  // namespace zelk
