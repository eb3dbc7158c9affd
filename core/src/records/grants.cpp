/*
 * Writes and reads the grants and call records as compact JSON. Each writer form (a bare object, a
 * "grants" entry, or a tagged object) ends in the shared member writers, so every form writes the
 * same members in the same order. Readers fill a record through json::ObjectReader, one required
 * member at a time, and finish turns the reader's state into the result. Calls are told apart by
 * their "call" tag, and the tag's position in kCallKinds picks the kind's reader.
 */
#include "records/grants.hpp"

#include <array>

#include "base/variant.hpp"

namespace zelk::session {
namespace {

// Ordered like Call's alternatives, so an alternative's index is both the position of its tag text
// here and the value read_kind switches on.
constexpr std::array<std::string_view, 4> kCallKinds = {"offer", "answer", "media", "end"};
// Ordered like CallEndReason's enumerators, and both lookups go by position: Busy, enumerator 2,
// maps to "busy".
constexpr std::array<std::string_view, 6> kEndReasons = {"hangup", "declined", "busy",
                                                         "missed", "failed", "unsupported"};

Result<CallEndReason, json::Error> read_why(const json::Value& value) {
  auto variant = json::read_variant(value, kEndReasons, "enum CallEndReason");
  if (!variant) return std::unexpected(std::move(variant.error()));
  // The reason must be a variant with no content; otherwise unit's error is passed on.
  if (auto unit = variant->unit(); !unit) return std::unexpected(std::move(unit.error()));
  // The matched name's index in kEndReasons is the enumerator itself.
  return static_cast<CallEndReason>(variant->index);
}

Result<Call, json::Error> read_kind(std::size_t index, json::Fields fields) {
  switch (index) {
    case 0: return widen<Call>(read_call_offer(std::move(fields)));
    case 1: return widen<Call>(read_call_answer(std::move(fields)));
    case 2: return widen<Call>(read_call_media(std::move(fields)));
    // Any index other than 0, 1 or 2 is read as an end.
    default: return widen<Call>(read_call_end(std::move(fields)));
  }
}

}  // namespace

std::string_view call_end_reason_text(CallEndReason reason) {
  return kEndReasons[static_cast<std::size_t>(reason)];
}

// Uses the alternative's index: CallOffer (0) gives "offer" and CallEnd (3) gives "end".
std::string_view call_kind_text(const Call& call) { return kCallKinds[call.index()]; }

std::uint32_t call_id(const Call& call) {
  return std::visit([](const auto& kind) { return kind.id; }, call);
}

void write_grants_members(const Grants& grants, json::Writer& out) {
  out.member("input", grants.input)
      .member("clipboard", grants.clipboard)
      .member("audio", grants.audio)
      .member("files", grants.files);
}

void write_grants_fields(const Grants& grants, json::Writer& out) {
  out.begin_object();
  write_grants_members(grants, out);
  out.end_object();
}

void write_grants_entry(const Grants& grants, json::Writer& out) {
  out.key("grants");
  write_grants_fields(grants, out);
}

void write_grants_tagged(const Grants& grants, std::string_view tag_name, std::string_view tag_value,
                         json::Writer& out) {
  out.begin_object().member(tag_name, tag_value);
  write_grants_members(grants, out);
  out.end_object();
}

void write_why_value(CallEndReason reason, json::Writer& out) {
  out.member("why", call_end_reason_text(reason));
}

void write_call_members(const Call& call, json::Writer& out) {
  // Kind and id come first, then the kind's own members. For example, an end with id 7 and reason
  // Busy writes "call":"end","id":7,"why":"busy".
  out.member("call", call_kind_text(call)).member("id", call_id(call));
  std::visit(Overloaded{
                 [&](const CallOffer& c) { out.member("sdp", c.sdp).member("video", c.video); },
                 [&](const CallAnswer& c) { out.member("sdp", c.sdp); },
                 [&](const CallMedia& c) { out.member("mic", c.mic).member("camera", c.camera); },
                 [&](const CallEnd& c) { write_why_value(c.why, out); },
             },
             call);
}

void write_call_tagged(const Call& call, std::string_view tag_name, std::string_view tag_value,
                       json::Writer& out) {
  out.begin_object().member(tag_name, tag_value);
  write_call_members(call, out);
  out.end_object();
}

namespace {

// Members are requested in a fixed order, and any problem stays in r for the caller's finish to
// report.
Grants read_grants_members(json::ObjectReader& r) {
  Grants g;
  g.input = r.required<bool>("input");
  g.clipboard = r.required<bool>("clipboard");
  g.audio = r.required<bool>("audio");
  g.files = r.required<bool>("files");
  return g;
}

}  // namespace

Result<Grants, json::Error> read_grants(const json::Value& value) {
  json::ObjectReader r(value, "struct Grants");
  Grants g = read_grants_members(r);
  return r.finish(g);
}

// Reads members the enclosing record left over. Unlike read_grants, no type name is passed to the
// reader.
Result<Grants, json::Error> read_flat_grants(json::Fields fields) {
  json::ObjectReader r(std::move(fields));
  Grants g = read_grants_members(r);
  return r.finish(g);
}

Result<CallOffer, json::Error> read_call_offer(json::Fields fields) {
  json::ObjectReader r(std::move(fields));
  CallOffer c;
  c.id = r.required<std::uint32_t>("id");
  c.sdp = r.required<std::string>("sdp");
  c.video = r.required<bool>("video");
  return r.finish(std::move(c));
}

Result<CallAnswer, json::Error> read_call_answer(json::Fields fields) {
  json::ObjectReader r(std::move(fields));
  CallAnswer c;
  c.id = r.required<std::uint32_t>("id");
  c.sdp = r.required<std::string>("sdp");
  return r.finish(std::move(c));
}

Result<CallMedia, json::Error> read_call_media(json::Fields fields) {
  json::ObjectReader r(std::move(fields));
  CallMedia c;
  c.id = r.required<std::uint32_t>("id");
  c.mic = r.required<bool>("mic");
  c.camera = r.required<bool>("camera");
  return r.finish(c);
}

Result<CallEnd, json::Error> read_call_end(json::Fields fields) {
  json::ObjectReader r(std::move(fields));
  CallEnd c;
  c.id = r.required<std::uint32_t>("id");
  // "why" is read through read_why, so its text must be one of kEndReasons.
  c.why = r.required("why", read_why);
  return r.finish(c);
}

Result<Call, json::Error> read_call(const json::Value& value) {
  // The "call" member selects the kind, and the remaining fields go to that kind's reader.
  auto tagged = json::read_tagged(value, "call", kCallKinds, "internally tagged enum Call");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_kind(tagged->index, std::move(tagged->fields));
}

Result<Call, json::Error> read_flat_call(json::Fields fields) {
  // Same path as read_call, but starting from fields that are already split out, with no type
  // name.
  auto tagged = json::read_tagged(fields, "call", kCallKinds);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_kind(tagged->index, std::move(tagged->fields));
}

}  // namespace zelk::session
