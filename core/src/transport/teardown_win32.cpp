// The Windows build links libnice statically with GStreamer's ICE plugin.
#include "transport/teardown.hpp"

extern "C" void nice_agent_close_async(GObject* agent, GAsyncReadyCallback callback, gpointer data);

namespace zelk::transport::webrtc::gst {

NiceCloseAsync nice_close_async() { return &nice_agent_close_async; }

}  // namespace zelk::transport::webrtc::gst
