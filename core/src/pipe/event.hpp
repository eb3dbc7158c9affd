// What the engine tells the user interface about a session or a connection
// attempt, with the records that events carry, their writers and the desktop
// side's readers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/grants.hpp"
#include "records/ice_server.hpp"

namespace zelk::session {

// The four verification words that both screens show, in their fixed order.
using WordList = std::array<std::string, 4>;

// One line of chat; also an element of the hosting phase's chat list.
struct ChatLine {
  bool sent = false;  // typed on this PC (false: it came from the viewer)
  std::string text;
  std::uint64_t at_ms = 0;  // Unix milliseconds, 0 before the epoch

  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

// What a hosted session cost, carried by the ended event.
struct Summary {
  std::string peer;
  std::uint64_t started_ms = 0;
  std::uint64_t ended_ms = 0;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t cpu_ms = 0;
  std::uint64_t peak_memory = 0;

  friend bool operator==(const Summary&, const Summary&) = default;
};

// One session event: sixteen kinds, in the order of `kKinds` (the index of
// `kind` is the kind's number). A plain value that owns all of its storage.
struct Event {
  struct Requested {
    std::string peer;
    friend bool operator==(const Requested&, const Requested&) = default;
  };
  struct Stage {
    std::string label;
    std::string detail;
    friend bool operator==(const Stage&, const Stage&) = default;
  };
  struct Incoming {
    std::string peer;
    std::string trust;  // "first", "pinned" or "changed"
    WordList words;
    friend bool operator==(const Incoming&, const Incoming&) = default;
  };
  struct Words {
    std::string peer;
    std::string trust;
    WordList words;
    friend bool operator==(const Words&, const Words&) = default;
  };
  struct Offer {
    std::string peer;
    std::string sdp;
    std::vector<IceServerJson> ice_servers;
    bool relay_only = false;
    WordList words;
    std::string trust;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Hosting {
    std::string peer;
    WordList words;
    session::Grants grants;  // written flat after words
    friend bool operator==(const Hosting&, const Hosting&) = default;
  };
  struct Password {
    std::string peer;
    std::optional<std::string> problem;
    friend bool operator==(const Password&, const Password&) = default;
  };
  struct Unlocked {
    std::string peer;
    friend bool operator==(const Unlocked&, const Unlocked&) = default;
  };
  struct Link {
    bool up = false;
    friend bool operator==(const Link&, const Link&) = default;
  };
  using Grants = session::Grants;  // flat after "kind"
  struct Transfer {
    bool sent = false;
    std::string path;
    std::uint64_t bytes = 0;
    std::optional<std::string> error;
    friend bool operator==(const Transfer&, const Transfer&) = default;
  };
  struct Restart {
    std::string sdp;
    std::vector<IceServerJson> ice_servers;
    bool relay_only = false;
    friend bool operator==(const Restart&, const Restart&) = default;
  };
  using Chat = ChatLine;       // flat after "kind"
  using Call = session::Call;  // flat after "kind", its own "call" tag first
  struct CallIce {
    std::vector<IceServerJson> ice_servers;
    bool relay_only = false;
    friend bool operator==(const CallIce&, const CallIce&) = default;
  };
  struct Ended {
    std::string reason;
    std::optional<Summary> summary;
    friend bool operator==(const Ended&, const Ended&) = default;
  };

  using Kind = std::variant<Requested, Stage, Incoming, Words, Offer, Hosting, Password, Unlocked, Link,
                            Grants, Transfer, Restart, Chat, Call, CallIce, Ended>;

  // The "kind" tag values, in kind order.
  static constexpr std::array<std::string_view, 16> kKinds = {
      "requested", "stage",    "incoming", "words",   "offer", "hosting", "password", "unlocked",
      "link",      "grants",   "transfer", "restart", "chat",  "call",    "callIce",  "ended"};

  Kind kind;

  std::string_view tag() const { return kKinds[kind.index()]; }

  friend bool operator==(const Event&, const Event&) = default;
};

// --- Writers (compact, members in declaration order) ---

// The event object, "kind" first. Fails only on a text that is not UTF-8;
// the writer then holds the error (see json::Writer).
void write_event(const Event& event, json::Writer& out);
// The member "words": an array of the four words.
void write_words_entry(const WordList& words, json::Writer& out);
// The member "iceServers": [{"urls":[…],"username":…,"credential":…},…].
void write_ice_servers_entry(const std::vector<IceServerJson>& servers, json::Writer& out);
// {"sent":…,"text":…,"atMs":…}
void write_chat_line(const ChatLine& line, json::Writer& out);

// --- Copies ---

// A copy that shares no storage with `event`: what the engine pushes on its
// output channel while the original stays with the caller.
Event clone_event(const Event& event);
std::vector<IceServerJson> clone_ice_servers(const std::vector<IceServerJson>& servers);

}  // namespace zelk::session

// The desktop side's readers of session events and the records they carry,
// as they arrive inside `Session` lines from the engine.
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
