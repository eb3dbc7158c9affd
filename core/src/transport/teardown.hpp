// Private to the transport module: how a connection's pipeline is taken
// down. Every step may wait on the stack's own threads, so the whole teardown
// runs on a thread of its own (see `runtime::run_detached`), never on a task
// of the runtime.
#pragma once

#include <gio/gio.h>

#include <chrono>

#include "transport/gst.hpp"

namespace zelk::transport::webrtc::gst {

// How long the relay is given to confirm that the connection's allocations
// are deleted before the pipeline stops anyway.
inline constexpr std::chrono::seconds kRelayReleaseLimit{1};

// Ends every data channel send that waits in the SCTP encoder for room in an
// association that may be gone: a flush of each of the encoder's inputs.
// Until then the pipeline's stop would wait on that send for good.
void release_blocked_sends(GstElement* pipeline);

// Asks the ICE agent to delete its allocations on the relay servers and waits
// for the relay's answers at most `limit`. `nice_agent` is the stack's libnice
// agent (the "agent" property of webrtcbin's ICE object); nothing happens
// when it is null or this build cannot reach libnice's close.
void release_relay_allocations(GObject* nice_agent, std::chrono::milliseconds limit);

// The platform side: libnice's `nice_agent_close_async`, or null when the
// library is not reachable from this program.
using NiceCloseAsync = void (*)(GObject* agent, GAsyncReadyCallback callback, gpointer data);
NiceCloseAsync nice_close_async();

// The whole teardown, in order: blocked sends released, relay allocations
// deleted, the pipeline stopped. Blocks until the pipeline has stopped.
void tear_down(GstElement* pipeline, GObject* nice_agent);

}  // namespace zelk::transport::webrtc::gst
