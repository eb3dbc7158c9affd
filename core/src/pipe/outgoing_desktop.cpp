/*
 * Reads the engine's output lines into `session::Outgoing` values. `read_outgoing_line` turns the
 * text into a JSON tree, and `parse_outgoing` matches the outer variant name and dispatches by its
 * index to one reader per payload. Reply payloads go through `parse_reply` in the same way, and a
 * snapshot's phase goes through `parse_phase`, which finds its kind in the member "kind" among the
 * phase's own members. Each record reader fills a default record member by member through an
 * `ObjectReader` and returns what `finish` makes of it. Every switch index must follow the order
 * of the name table it was matched against.
 */
#include "pipe/outgoing_desktop.hpp"

#include <string>
#include <utility>
#include <vector>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "pipe/event_desktop.hpp"

namespace zelk::backend {
namespace {

using session::Outgoing;
using session::Phase;
using session::Reply;

// Reads an `array_of<4>` of strings; both the incoming and the hosting phase read their "words"
// with it.
const auto read_words = json::array_of<4>([](const json::Value& v) { return json::read_string(v); });

// Pins arrive as a bare JSON array of strings; `widen` turns the vector result into a `Pins`
// result and passes an error through.
Result<session::Pins, json::Error> parse_pins(const json::Value& value) {
  return widen<session::Pins>(json::read<std::vector<std::string>>(value));
}

// All four members are required, so an identity missing any one of them fails the reply and
// therefore the line.
Result<session::AgentIdentity, json::Error> parse_identity(const json::Value& value) {
  json::ObjectReader r(value, "struct AgentIdentity");
  session::AgentIdentity a;
  a.device_key = r.required<std::string>("deviceKey");
  a.data_dir = r.required<std::string>("dataDir");
  a.log_file = r.required<std::string>("logFile");
  a.service = r.required<bool>("service");
  return r.finish(std::move(a));
}

// A snapshot carries only its phase, which is read by `parse_phase` rather than by a plain type
// read.
Result<session::Snapshot, json::Error> parse_snapshot(const json::Value& value) {
  json::ObjectReader r(value, "struct Snapshot");
  session::Snapshot s;
  s.phase = r.required("phase", parse_phase);
  return r.finish(std::move(s));
}

// A report reads as an optional string, so either a string or whatever
// `read<std::optional<std::string>>` takes as absent is accepted.
Result<Reply::Report, json::Error> parse_report(const json::Value& value) {
  return widen<Reply::Report>(json::read<std::optional<std::string>>(value));
}

// A payload read by `read`, wrapped as the enclosing variant type V.
template <class V, class F>
Result<V, json::Error> newtype(const json::Variant& variant, F&& read) {
  // `variant.newtype` hands the variant's payload to `read`, and `widen` lifts the payload's
  // result into the enclosing variant type, so `newtype<Reply>(v, parse_pins)` yields a `Reply`
  // that holds `Pins`.
  return widen<V>(variant.newtype(std::forward<F>(read)));
}

// For a variant without data: `variant.unit()` fails if a payload is present, and that error is
// returned unchanged; otherwise the result is a default-constructed `T` inside `V`.
template <class V, class T>
Result<V, json::Error> unit(const json::Variant& variant) {
  if (auto r = variant.unit(); !r) return std::unexpected(std::move(r.error()));
  return V{T{}};
}

// The struct variant Reply pairs the asker's query `id` with the reply value, which `parse_reply`
// reads with its own variant dispatch.
Result<Outgoing, json::Error> parse_outgoing_reply(const json::Variant& variant) {
  json::ObjectReader r(variant, "struct variant Outgoing::Reply");
  Outgoing::Reply reply;
  reply.id = r.required<std::uint64_t>("id");
  reply.reply = r.required("reply", parse_reply);
  return widen<Outgoing>(r.finish(std::move(reply)));
}

// Receives the members that `read_tagged` left after taking "kind", so the reader is built from
// those fields and gets no type name of its own.
Result<Phase, json::Error> parse_incoming(json::Fields fields) {
  json::ObjectReader r(std::move(fields));
  Phase::Incoming p;
  p.peer = r.required<std::string>("peer");
  p.trust = r.required<std::string>("trust");
  p.words = r.required("words", read_words);
  p.unlocked = r.required<bool>("unlocked");
  p.seconds_left = r.required<std::uint64_t>("secondsLeft");
  return widen<Phase>(r.finish(std::move(p)));
}

// Hosting reads its named members first; the grants come from whatever members are left over, so
// the order of the reads matters.
Result<Phase, json::Error> parse_hosting(json::Fields fields) {
  json::ObjectReader r(std::move(fields));
  Phase::Hosting p;
  p.peer = r.required<std::string>("peer");
  p.words = r.required("words", read_words);
  p.up = r.required<bool>("up");
  // "chat" is a JSON array read element by element with `parse_chat_line`.
  p.chat = r.required("chat", json::list_of([](const json::Value& v) { return parse_chat_line(v); }));
  // What the phase did not claim carries the grants.
  p.grants = r.flatten(session::read_flat_grants);
  return widen<Phase>(r.finish(std::move(p)));
}

}  // namespace

// Each of these three lookups uses the same name table as the matching parser, so an index
// returned here agrees with the cases of that parser's switch.
Result<std::size_t, json::Error> outgoing_variant_of(std::string_view name, json::Position at) {
  return json::match_name(name, Outgoing::kVariants, at);
}

Result<std::size_t, json::Error> reply_variant_of(std::string_view name, json::Position at) {
  return json::match_name(name, Reply::kVariants, at);
}

Result<std::size_t, json::Error> phase_kind_of(std::string_view name, json::Position at) {
  return json::match_name(name, Phase::kKinds, at);
}

// A syntax error from `json::parse` is returned as it is, before any variant is looked at.
Result<session::Outgoing, json::Error> read_outgoing_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return std::unexpected(std::move(value.error()));
  return parse_outgoing(*value);
}

Result<session::Outgoing, json::Error> parse_outgoing(const json::Value& value) {
  // `read_variant` checks the outer name against `Outgoing::kVariants`, so the switch below only
  // ever sees the index of a known name.
  auto variant = json::read_variant(value, Outgoing::kVariants, "enum Outgoing");
  if (!variant) return std::unexpected(std::move(variant.error()));
  switch (variant->index) {
    case 0: return newtype<Outgoing>(*variant, parse_event);
    case 1: return newtype<Outgoing>(*variant, parse_presence);
    case 2: return newtype<Outgoing>(*variant, parse_unattended_status);
    case 3: return newtype<Outgoing>(*variant, parse_pins);
    case 4: return newtype<Outgoing>(*variant, parse_settings);
    // CrashesSent carries no data, so it goes through `unit`, which rejects a payload.
    case 5: return unit<Outgoing, Outgoing::CrashesSent>(*variant);
    // Every index not listed above reads as the struct variant Reply.
    default: return parse_outgoing_reply(*variant);
  }
}

Result<session::Presence, json::Error> parse_presence(const json::Value& value) {
  json::ObjectReader r(value, "struct Presence");
  session::Presence p;
  p.id = r.optional<std::string>("id");
  p.online = r.required<bool>("online");
  p.reason = r.optional<std::string>("reason");
  return r.finish(std::move(p));
}

Result<session::UnattendedStatus, json::Error> parse_unattended_status(const json::Value& value) {
  json::ObjectReader r(value, "struct UnattendedStatus");
  session::UnattendedStatus u;
  u.enabled = r.required<bool>("enabled");
  u.ask_anyway = r.required<bool>("askAnyway");
  u.error = r.optional<std::string>("error");
  return r.finish(std::move(u));
}

Result<session::Settings, json::Error> parse_settings(const json::Value& value) {
  return session::read_settings(value);
}

Result<session::Reply, json::Error> parse_reply(const json::Value& value) {
  // The cases follow the order of `Reply::kVariants`; every index not listed reads as the unit
  // variant Done.
  auto variant = json::read_variant(value, Reply::kVariants, "enum Reply");
  if (!variant) return std::unexpected(std::move(variant.error()));
  switch (variant->index) {
    case 0: return newtype<Reply>(*variant, parse_presence);
    case 1: return newtype<Reply>(*variant, parse_snapshot);
    case 2: return newtype<Reply>(*variant, parse_unattended_status);
    case 3: return newtype<Reply>(*variant, parse_identity);
    case 4: return newtype<Reply>(*variant, parse_pins);
    case 5: return newtype<Reply>(*variant, session::read_reading);
    case 6: return newtype<Reply>(*variant, parse_settings);
    case 7: return newtype<Reply>(*variant, parse_report);
    default: return unit<Reply, Reply::Done>(*variant);
  }
}

Result<session::Phase, json::Error> parse_phase(const json::Value& value) {
  // `read_tagged` takes the variant from the member "kind" and hands the remaining members on in
  // `fields`.
  auto tagged = json::read_tagged(value, "kind", Phase::kKinds, "internally tagged enum Phase");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  switch (tagged->index) {
    case 0: return Phase{Phase::Idle{}};  // other members of an idle phase are ignored
    case 1: return parse_incoming(std::move(tagged->fields));
    default: return parse_hosting(std::move(tagged->fields));
  }
}

}  // namespace zelk::backend
