// The task that serves a peer connection's "input" data channel: it starts the
// connection's input thread, reads every message as an input event and hands
// it to the thread over the bounded hand-off queue. It never injects itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "input/thread.hpp"
#include "runtime/clock.hpp"
#include "transport/data_channel.hpp"

namespace zelk::host {

// Runs until the channel closes or its events end, or the thread has gone.
// Ending drops the sending end: the thread handles what is queued, releases
// what the viewer holds and ends. A message that is no input event is logged
// ("input ignored", throttled on `clock`) and dropped.
boost::asio::awaitable<void> serve_input_channel(transport::webrtc::DataChannelHandle channel,
                                                 InputThreadState state,
                                                 runtime::Clock& clock = runtime::default_clock());

}  // namespace zelk::host
