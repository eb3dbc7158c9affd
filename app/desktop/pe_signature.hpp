// Whether a Windows executable image carries an embedded (Authenticode)
// signature: its PE security directory is not empty. Read from the bytes
// alone, so that it works the same on every system.
#pragma once

#include <string_view>

namespace zelk::desktop {

// `image` is the file's beginning, at least up to the end of its optional
// header; anything that is no PE image, or is cut short, has none.
bool has_embedded_signature(std::string_view image);

}  // namespace zelk::desktop
