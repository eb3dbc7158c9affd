// What a desktop application asks of the engine over the pipe: commands,
// which nothing answers directly, and queries, each answered by one reply
// that repeats the query's id. Written as externally tagged JSON:
//
//   {"Command":"End"}
//   {"Command":{"SetLockOnEnd":true}}
//   {"Query":{"id":7,"query":"Snapshot"}}
//   {"Query":{"id":8,"query":{"Journal":{"limit":50}}}}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "json/errors.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/grants.hpp"

namespace zelk::session {

// The commands, in their order of declaration (the index of each in `Command`).
// Passwords live in wiping buffers, so every way a command is released
// (handled, dropped unread, or abandoned by a failing reader) wipes them.
namespace command {

struct Connect {
  std::string id;           // device ID of the PC to reach
  std::string fingerprint;  // DTLS fingerprint of our own peer connection
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Decide {
  bool accept = false;
  Grants grants;
  friend bool operator==(const Decide&, const Decide&) = default;
};
struct Allow {
  Grants grants;
  friend bool operator==(const Allow&, const Allow&) = default;
};
struct Unlock {
  SecretBuffer password;
  friend bool operator==(const Unlock&, const Unlock&) = default;
};
struct SetUnattended {
  SecretBuffer password;
  bool ask_anyway = false;
  friend bool operator==(const SetUnattended&, const SetUnattended&) = default;
};
struct AskAnyway {
  bool value = false;
  friend bool operator==(const AskAnyway&, const AskAnyway&) = default;
};
struct ClearUnattended {
  friend bool operator==(const ClearUnattended&, const ClearUnattended&) = default;
};
struct Answer {
  std::string sdp;
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct End {
  friend bool operator==(const End&, const End&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
struct SetLockOnEnd {
  bool value = false;
  friend bool operator==(const SetLockOnEnd&, const SetLockOnEnd&) = default;
};
struct SetReportCrashes {
  bool value = false;
  friend bool operator==(const SetReportCrashes&, const SetReportCrashes&) = default;
};
struct Push {
  std::vector<std::string> paths;  // UTF-8 paths on this PC
  friend bool operator==(const Push&, const Push&) = default;
};
struct Chat {
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Call {
  session::Call call;
  friend bool operator==(const Call&, const Call&) = default;
};
struct CallIce {
  friend bool operator==(const CallIce&, const CallIce&) = default;
};

}  // namespace command

using Command =
    std::variant<command::Connect, command::Decide, command::Allow, command::Unlock,
                 command::SetUnattended, command::AskAnyway, command::ClearUnattended,
                 command::Answer, command::End, command::Closed, command::SetLockOnEnd,
                 command::SetReportCrashes, command::Push, command::Chat, command::Call,
                 command::CallIce>;

// The variant names of `Command`, in index order.
inline constexpr std::array<std::string_view, 16> kCommandNames = {
    "Connect", "Decide",       "Allow", "Unlock",       "SetUnattended",    "AskAnyway",
    "ClearUnattended", "Answer", "End", "Closed", "SetLockOnEnd", "SetReportCrashes",
    "Push",    "Chat",         "Call",  "CallIce"};

// The queries, in their order of declaration (the index of each in `Query`).
namespace query {

struct Presence {
  friend bool operator==(const Presence&, const Presence&) = default;
};
struct Snapshot {
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Unattended {
  friend bool operator==(const Unattended&, const Unattended&) = default;
};
struct Identity {
  friend bool operator==(const Identity&, const Identity&) = default;
};
struct Pins {
  friend bool operator==(const Pins&, const Pins&) = default;
};
struct ForgetPin {
  std::string id;  // device ID of the peer whose pinned key goes
  friend bool operator==(const ForgetPin&, const ForgetPin&) = default;
};
struct Journal {
  std::uint64_t limit = 0;  // at most this many of the newest records
  friend bool operator==(const Journal&, const Journal&) = default;
};
struct Settings {
  friend bool operator==(const Settings&, const Settings&) = default;
};
struct Report {
  std::string id;  // device ID of the peer to report
  std::string reason;
  friend bool operator==(const Report&, const Report&) = default;
};

}  // namespace query

using Query = std::variant<query::Presence, query::Snapshot, query::Unattended, query::Identity,
                           query::Pins, query::ForgetPin, query::Journal, query::Settings,
                           query::Report>;

inline constexpr std::array<std::string_view, 9> kQueryNames = {
    "Presence", "Snapshot", "Unattended", "Identity", "Pins",
    "ForgetPin", "Journal", "Settings",   "Report"};

// A question to the engine; the reply repeats `id`, which the asker chooses.
struct QueryRequest {
  std::uint64_t id = 0;
  Query query;
  friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

// One line from a desktop application. Move-only (a command may hold a password).
using Request = std::variant<Command, QueryRequest>;

// --- Readers (strict: see json/read.hpp) ---

// One request line's text: exactly one JSON value, blanks around it allowed,
// nested at most 127 levels deep with the request's own object counted.
Result<Request, json::Error> parse_request(std::string_view text);

// {"Command":…} or {"Query":{"id":…,"query":…}}.
Result<Request, json::Error> read_request(const json::Value& value);
// A command: a bare variant name for one without data, else an object whose
// only member is the variant name.
Result<Command, json::Error> read_command(const json::Value& value);
// The index of a command's variant name, or the unknown-variant error.
Result<std::size_t, json::Error> match_command_name(std::string_view name, json::Position at = {});
Result<Query, json::Error> read_query(const json::Value& value);
Result<std::size_t, json::Error> match_query_name(std::string_view name, json::Position at = {});
// The paths of Push: an array of texts.
Result<std::vector<std::string>, json::Error> read_path_list(const json::Value& value);

// --- Writers (compact, in declaration order) ---
//
// They fail, through the writer, only on a text that is not valid UTF-8; the
// caller checks `json::Writer::finish`.

void write_command(const Command& command, json::Writer& out);
void write_query(const Query& query, json::Writer& out);
void write_request(const Request& request, json::Writer& out);

}  // namespace zelk::session

// The desktop application's side of the request lines: what its pipe client
// writes for each request it sends to the engine.
namespace zelk::backend {

// Appends {"<variant>":true} or {"<variant>":false} to `line`, in which the
// caller has already written {"Command": and to which it then adds the
// request's closing brace. For AskAnyway, SetLockOnEnd and SetReportCrashes.
void write_flag_command(std::string& line, std::string_view variant, bool value);

// Appends the compact text of one request line, without its line feed
// (`ipc::write_line` adds that and sends the line in one write). A text that
// is not valid UTF-8 (a Push path among them) fails with the JSON writer's
// error and leaves `line` as it was, so nothing of that line can be sent.
// Room for a password is reserved up front, so that no copy of it is left in
// a smaller buffer given up while growing; the caller wipes `line` after use.
Result<void, json::Error> write_request(std::string& line, const session::Request& request);

}  // namespace zelk::backend
