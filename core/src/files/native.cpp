#include "files/native.hpp"

namespace zelk::files::native {

// The platform's own `close` and calls live in native_linux.cpp and
// native_win32.cpp.
File::~File() { close(); }

IoError part_is_link() { return IoError::other("a link or junction stands in the part file's place"); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace zelk::files::native
