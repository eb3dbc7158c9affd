// The viewer's answer as the host checks it before the WebRTC stack sees it.
// webrtcbin pairs the answer's media sections with the offer's by position
// and does not look at what it was given: a section of another kind in an
// offered section's place aborts the whole process inside the stack. So an
// answer reaches the stack only when its sections are the offer's.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "transport/data_channel.hpp"

namespace zelk::transport::webrtc {

// Whether `answer` may be applied to the connection that offered `offer`
// (both SDP texts): it parses, and has the offer's media sections, as many, in
// the same order, each of the offered kind and with the offered mid. Fails
// with `Webrtc` and a text that says what differs.
Result<void, TransportError> check_answer(std::string_view offer, std::string_view answer);

}  // namespace zelk::transport::webrtc
