// The two small records that travel inside many messages: the grants of a
// session and one voice-call signal, with their writers and readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace zelk::session {

// What the local user lets the viewer do during a session.
struct Grants {
  bool input = false;
  bool clipboard = false;
  bool audio = false;
  bool files = false;

  friend bool operator==(const Grants&, const Grants&) = default;
};

// Why a call ended; written as its text.
enum class CallEndReason { Hangup, Declined, Busy, Missed, Failed, Unsupported };

std::string_view call_end_reason_text(CallEndReason reason);

struct CallOffer {
  std::uint32_t id = 0;
  std::string sdp;
  bool video = false;
  friend bool operator==(const CallOffer&, const CallOffer&) = default;
};

struct CallAnswer {
  std::uint32_t id = 0;
  std::string sdp;
  friend bool operator==(const CallAnswer&, const CallAnswer&) = default;
};

struct CallMedia {
  std::uint32_t id = 0;
  bool mic = false;
  bool camera = false;
  friend bool operator==(const CallMedia&, const CallMedia&) = default;
};

struct CallEnd {
  std::uint32_t id = 0;
  CallEndReason why = CallEndReason::Hangup;
  friend bool operator==(const CallEnd&, const CallEnd&) = default;
};

// One voice-call signal; the alternative's index is the kind's number
// (offer 0, answer 1, media 2, end 3).
using Call = std::variant<CallOffer, CallAnswer, CallMedia, CallEnd>;

// The tag value of the call's kind: "offer", "answer", "media" or "end".
std::string_view call_kind_text(const Call& call);
std::uint32_t call_id(const Call& call);

// --- Writers (compact; they cannot fail) ---

// {"input":…,"clipboard":…,"audio":…,"files":…}
void write_grants_fields(const Grants& grants, json::Writer& out);
// The member "grants" of the object under construction.
void write_grants_entry(const Grants& grants, json::Writer& out);
// {"<tag_name>":"<tag_value>","input":…,…}
void write_grants_tagged(const Grants& grants, std::string_view tag_name, std::string_view tag_value,
                         json::Writer& out);
// The four members alone, into the object under construction (for records
// that carry the grants flat among other members).
void write_grants_members(const Grants& grants, json::Writer& out);

// {"<tag_name>":"<tag_value>","call":"<kind>","id":…,<the kind's members>}
void write_call_tagged(const Call& call, std::string_view tag_name, std::string_view tag_value,
                       json::Writer& out);
// "call", "id" and the kind's members into the object under construction.
void write_call_members(const Call& call, json::Writer& out);
// The member "why" of the object under construction.
void write_why_value(CallEndReason reason, json::Writer& out);

// --- Readers ---

// A grants object (the pipe commands Decide and Allow, journal lines).
Result<Grants, json::Error> read_grants(const json::Value& value);
// Grants from members that the enclosing record has not claimed (a grant
// control message, a grants or hosting event, a hosting phase).
Result<Grants, json::Error> read_flat_grants(json::Fields fields);

// A call object with its "call" tag (the pipe command Call).
Result<Call, json::Error> read_call(const json::Value& value);
// A call from the members of an enclosing tagged message, its own tag
// removed; the "call" tag is among `fields`.
Result<Call, json::Error> read_flat_call(json::Fields fields);

// One kind's members, the "call" tag already taken.
Result<CallOffer, json::Error> read_call_offer(json::Fields fields);
Result<CallAnswer, json::Error> read_call_answer(json::Fields fields);
Result<CallMedia, json::Error> read_call_media(json::Fields fields);
Result<CallEnd, json::Error> read_call_end(json::Fields fields);

}  // namespace zelk::session
