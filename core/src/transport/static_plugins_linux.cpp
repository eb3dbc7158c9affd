// On Linux GStreamer finds its plugins installed beside it.
#include "transport/gst.hpp"

namespace zelk::transport::webrtc::gst {

void register_static_plugins() {}

}  // namespace zelk::transport::webrtc::gst
