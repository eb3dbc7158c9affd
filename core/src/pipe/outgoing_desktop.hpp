// The desktop side's readers of the engine's output lines: one `Outgoing`
// per line, with every nested record, read as strictly as the engine reads
// requests. A line that fails anywhere fails whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/value.hpp"
#include "pipe/outgoing.hpp"

namespace zelk::backend {

// The text of one line (terminator removed) read as exactly one `Outgoing`;
// only white space may follow the value.
Result<session::Outgoing, json::Error> read_outgoing_line(std::string_view line);
// One parsed `Outgoing` value.
Result<session::Outgoing, json::Error> parse_outgoing(const json::Value& value);

// Variant and kind names to their index, or "unknown variant".
Result<std::size_t, json::Error> outgoing_variant_of(std::string_view name, json::Position at = {});
Result<std::size_t, json::Error> reply_variant_of(std::string_view name, json::Position at = {});
Result<std::size_t, json::Error> phase_kind_of(std::string_view name, json::Position at = {});

Result<session::Presence, json::Error> parse_presence(const json::Value& value);
Result<session::UnattendedStatus, json::Error> parse_unattended_status(const json::Value& value);
// Lenient: absent members read as false.
Result<session::Settings, json::Error> parse_settings(const json::Value& value);
// The value of the member "reply" of a `Reply` line.
Result<session::Reply, json::Error> parse_reply(const json::Value& value);
// The phase of a snapshot; "kind" may stand anywhere in it.
Result<session::Phase, json::Error> parse_phase(const json::Value& value);

}  // namespace zelk::backend
