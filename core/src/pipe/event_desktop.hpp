// The desktop side's readers of session events and the records they carry,
// as they arrive inside `Session` lines from the engine.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "pipe/event.hpp"
#include "records/grants.hpp"

namespace zelk::backend {

// Grants written flat among the members of a hosting event or phase.
using session::read_flat_grants;

// The value of a `Session` member: an object tagged by "kind", which may
// stand anywhere in it.
Result<session::Event, json::Error> parse_event(const json::Value& value);

// A chat line from one object (an element of the hosting phase's chat list)
// or from the members of a chat event, its tag taken out.
Result<session::ChatLine, json::Error> parse_chat_line(const json::Value& value);
Result<session::ChatLine, json::Error> parse_chat_line(json::Fields fields);

// The summary of an ended event.
Result<session::Summary, json::Error> parse_summary(const json::Value& value);

// The list under "iceServers".
Result<std::vector<session::IceServerJson>, json::Error> parse_ice_servers(const json::Value& value);

}  // namespace zelk::backend
