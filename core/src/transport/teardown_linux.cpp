// libnice comes as a shared library that GStreamer's ICE plugin loads; there
// are no development files for it here, so its close is looked up in the
// library already loaded, never loading it anew.
#include <dlfcn.h>

#include "transport/teardown.hpp"

namespace zelk::transport::webrtc::gst {

NiceCloseAsync nice_close_async() {
  static const NiceCloseAsync found = []() -> NiceCloseAsync {
    void* library = ::dlopen("libnice.so.10", RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    // The handle stays open: the function is used for the life of the process.
    return reinterpret_cast<NiceCloseAsync>(::dlsym(library, "nice_agent_close_async"));
  }();
  return found;
}

}  // namespace zelk::transport::webrtc::gst
