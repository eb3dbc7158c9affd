/*
 * Converts session events to JSON and back. write_event visits the event's variant and writes one
 * object with the "kind" tag first, filling it through per-kind write_members overloads or the
 * tagged writers for grants and calls. parse_event matches the tag against Event::kKinds, turns it
 * into a variant index, and builds that alternative through per-kind read_fields overloads or the
 * flat readers for grants, chat lines and calls. Both directions depend on kKinds and the variant
 * listing the kinds in the same order.
 */
#include "pipe/event.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "base/variant.hpp"

namespace zelk::session {
namespace {

// Each server becomes an object with urls, username and credential in that order; an empty list
// writes an empty array.
void write_ice_servers(const std::vector<IceServerJson>& servers, json::Writer& out) {
  out.begin_array();
  for (const IceServerJson& server : servers) {
    out.begin_object()
        .member("urls", server.urls)
        .member("username", server.username)
        .member("credential", server.credential)
        .end_object();
  }
  out.end_array();
}

void write_chat_line_members(const ChatLine& line, json::Writer& out) {
  out.member("sent", line.sent).member("text", line.text).member("atMs", line.at_ms);
}

// Writes only a value, after the key the caller has already emitted, so an absent summary becomes
// null rather than a missing member.
void write_summary(const std::optional<Summary>& summary, json::Writer& out) {
  if (!summary) {
    out.null();
    return;
  }
  out.begin_object()
      .member("peer", summary->peer)
      .member("startedMs", summary->started_ms)
      .member("endedMs", summary->ended_ms)
      .member("bytes", summary->bytes)
      .member("frames", summary->frames)
      .member("cpuMs", summary->cpu_ms)
      .member("peakMemory", summary->peak_memory)
      .end_object();
}

void write_members(const Event::Requested& e, json::Writer& out) { out.member("peer", e.peer); }

void write_members(const Event::Stage& e, json::Writer& out) {
  out.member("label", e.label).member("detail", e.detail);
}

// Incoming and Words write identical members; only their kind tag tells them apart.
void write_members(const Event::Incoming& e, json::Writer& out) {
  out.member("peer", e.peer).member("trust", e.trust);
  write_words_entry(e.words, out);
}

void write_members(const Event::Words& e, json::Writer& out) {
  out.member("peer", e.peer).member("trust", e.trust);
  write_words_entry(e.words, out);
}

// Members follow the struct's declaration order, with iceServers and words written by their entry
// helpers.
void write_members(const Event::Offer& e, json::Writer& out) {
  out.member("peer", e.peer).member("sdp", e.sdp);
  write_ice_servers_entry(e.ice_servers, out);
  out.member("relayOnly", e.relay_only);
  write_words_entry(e.words, out);
  out.member("trust", e.trust);
}

void write_members(const Event::Hosting& e, json::Writer& out) {
  out.member("peer", e.peer);
  write_words_entry(e.words, out);
  // Grants are written as members of this same object, after words, rather than nested.
  write_grants_members(e.grants, out);
}

void write_members(const Event::Password& e, json::Writer& out) {
  out.member("peer", e.peer).member("problem", e.problem);
}

void write_members(const Event::Unlocked& e, json::Writer& out) { out.member("peer", e.peer); }

void write_members(const Event::Link& e, json::Writer& out) { out.member("up", e.up); }

void write_members(const Event::Transfer& e, json::Writer& out) {
  out.member("sent", e.sent).member("path", e.path).member("bytes", e.bytes).member("error", e.error);
}

void write_members(const Event::Restart& e, json::Writer& out) {
  out.member("sdp", e.sdp);
  write_ice_servers_entry(e.ice_servers, out);
  out.member("relayOnly", e.relay_only);
}

void write_members(const Event::Chat& e, json::Writer& out) { write_chat_line_members(e, out); }

void write_members(const Event::CallIce& e, json::Writer& out) {
  write_ice_servers_entry(e.ice_servers, out);
  out.member("relayOnly", e.relay_only);
}

// The key is written on its own because write_summary supplies either an object or null as its
// value.
void write_members(const Event::Ended& e, json::Writer& out) {
  out.member("reason", e.reason).key("summary");
  write_summary(e.summary, out);
}

}  // namespace

// The tag is looked up from the variant's index, so the written kind always matches the
// alternative held.
void write_event(const Event& event, json::Writer& out) {
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        // Grants and calls have writers of their own that put the enclosing
        // tag first.
        if constexpr (std::is_same_v<K, Event::Grants>) {
          // No object is opened here; these writers receive the key name and tag and emit the
          // whole object themselves.
          write_grants_tagged(kind, "kind", event.tag(), out);
        } else if constexpr (std::is_same_v<K, Event::Call>) {
          write_call_tagged(kind, "kind", event.tag(), out);
        } else {
          out.begin_object().member("kind", event.tag());
          write_members(kind, out);
          out.end_object();
        }
      },
      event.kind);
}

void write_words_entry(const WordList& words, json::Writer& out) { out.member("words", words); }

void write_ice_servers_entry(const std::vector<IceServerJson>& servers, json::Writer& out) {
  out.key("iceServers");
  write_ice_servers(servers, out);
}

void write_chat_line(const ChatLine& line, json::Writer& out) {
  out.begin_object();
  write_chat_line_members(line, out);
  out.end_object();
}

// Every member of an event is held by value, so the copy constructor already
// copies deeply; these name the intent at the call sites that rely on it.
Event clone_event(const Event& event) { return Event{event.kind}; }

std::vector<IceServerJson> clone_ice_servers(const std::vector<IceServerJson>& servers) {
  return servers;
}

}  // namespace zelk::session

namespace zelk::backend {
namespace {

using session::Event;

// required returns plain values, so a missing or ill-typed member is recorded in the reader and
// only surfaces when finish builds the result.
Result<session::IceServerJson, json::Error> parse_ice_server(const json::Value& value) {
  json::ObjectReader r(value, "struct IceServerJson");
  session::IceServerJson server;
  server.urls = r.required<std::vector<std::string>>("urls");
  server.username = r.required<std::string>("username");
  server.credential = r.required<std::string>("credential");
  return r.finish(std::move(server));
}

// The members of each kind that has a plain member list.
void read_fields(json::ObjectReader& r, Event::Requested& e) { e.peer = r.required<std::string>("peer"); }

void read_fields(json::ObjectReader& r, Event::Stage& e) {
  e.label = r.required<std::string>("label");
  e.detail = r.required<std::string>("detail");
}

// Reads the same members as Words; the tag has already chosen which struct is filled.
void read_fields(json::ObjectReader& r, Event::Incoming& e) {
  e.peer = r.required<std::string>("peer");
  e.trust = r.required<std::string>("trust");
  e.words = r.required<session::WordList>("words");
}

void read_fields(json::ObjectReader& r, Event::Words& e) {
  e.peer = r.required<std::string>("peer");
  e.trust = r.required<std::string>("trust");
  e.words = r.required<session::WordList>("words");
}

void read_fields(json::ObjectReader& r, Event::Offer& e) {
  e.peer = r.required<std::string>("peer");
  e.sdp = r.required<std::string>("sdp");
  e.ice_servers = r.required("iceServers", parse_ice_servers);
  e.relay_only = r.required<bool>("relayOnly");
  e.words = r.required<session::WordList>("words");
  e.trust = r.required<std::string>("trust");
}

void read_fields(json::ObjectReader& r, Event::Hosting& e) {
  e.peer = r.required<std::string>("peer");
  e.words = r.required<session::WordList>("words");
  // Hosting's own members and its grants share one flat member list, matching how write_members
  // writes them.
  e.grants = r.flatten(read_flat_grants);
}

void read_fields(json::ObjectReader& r, Event::Password& e) {
  e.peer = r.required<std::string>("peer");
  // problem may be absent, as may Transfer's error.
  e.problem = r.optional<std::string>("problem");
}

void read_fields(json::ObjectReader& r, Event::Unlocked& e) { e.peer = r.required<std::string>("peer"); }

void read_fields(json::ObjectReader& r, Event::Link& e) { e.up = r.required<bool>("up"); }

void read_fields(json::ObjectReader& r, Event::Transfer& e) {
  e.sent = r.required<bool>("sent");
  e.path = r.required<std::string>("path");
  e.bytes = r.required<std::uint64_t>("bytes");
  e.error = r.optional<std::string>("error");
}

void read_fields(json::ObjectReader& r, Event::Restart& e) {
  e.sdp = r.required<std::string>("sdp");
  e.ice_servers = r.required("iceServers", parse_ice_servers);
  e.relay_only = r.required<bool>("relayOnly");
}

void read_fields(json::ObjectReader& r, Event::CallIce& e) {
  e.ice_servers = r.required("iceServers", parse_ice_servers);
  e.relay_only = r.required<bool>("relayOnly");
}

void read_fields(json::ObjectReader& r, Event::Ended& e) {
  e.reason = r.required<std::string>("reason");
  e.summary = r.optional("summary", parse_summary);
}

// The members of the kind at `index`, its tag taken out. Grants, chat lines
// and calls have readers of their own.
Result<Event, json::Error> read_members(std::size_t index, json::Fields fields) {
  // with_alternative maps the runtime index to the alternative's type, so each kind is read by
  // code of its own. The index comes from read_tagged and follows kKinds order.
  return with_alternative<Event::Kind>(index, [&]<class K>(std::type_identity<K>) -> Result<Event, json::Error> {
    if constexpr (std::is_same_v<K, Event::Grants>) {
      // These three kinds read their members flat from the remaining fields, matching their
      // writers, which put members beside the tag.
      return widen<Event>(read_flat_grants(std::move(fields)));
    } else if constexpr (std::is_same_v<K, Event::Chat>) {
      return widen<Event>(parse_chat_line(std::move(fields)));
    } else if constexpr (std::is_same_v<K, Event::Call>) {
      return widen<Event>(session::read_flat_call(std::move(fields)));
    } else {
      // The tag is already gone from fields, so the reader sees only the kind's own members.
      json::ObjectReader r(std::move(fields));
      K kind;
      read_fields(r, kind);
      return widen<Event>(r.finish(std::move(kind)));
    }
  });
}

// Shared by both parse_chat_line overloads, which differ only in how the reader is built.
Result<session::ChatLine, json::Error> read_chat_line(json::ObjectReader r) {
  session::ChatLine line;
  line.sent = r.required<bool>("sent");
  line.text = r.required<std::string>("text");
  line.at_ms = r.required<std::uint64_t>("atMs");
  return r.finish(std::move(line));
}

}  // namespace

Result<session::Event, json::Error> parse_event(const json::Value& value) {
  // read_tagged returns the kind's index together with the other fields; any failure it reports is
  // returned unchanged.
  auto tagged = json::read_tagged(value, "kind", Event::kKinds, "internally tagged enum Event");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_members(tagged->index, std::move(tagged->fields));
}

Result<session::ChatLine, json::Error> parse_chat_line(const json::Value& value) {
  return read_chat_line(json::ObjectReader(value, "struct ChatLine"));
}

Result<session::ChatLine, json::Error> parse_chat_line(json::Fields fields) {
  return read_chat_line(json::ObjectReader(std::move(fields)));
}

// Every member of a summary is required, even though the summary itself is optional in Ended.
Result<session::Summary, json::Error> parse_summary(const json::Value& value) {
  json::ObjectReader r(value, "struct Summary");
  session::Summary s;
  s.peer = r.required<std::string>("peer");
  s.started_ms = r.required<std::uint64_t>("startedMs");
  s.ended_ms = r.required<std::uint64_t>("endedMs");
  s.bytes = r.required<std::uint64_t>("bytes");
  s.frames = r.required<std::uint64_t>("frames");
  s.cpu_ms = r.required<std::uint64_t>("cpuMs");
  s.peak_memory = r.required<std::uint64_t>("peakMemory");
  return r.finish(std::move(s));
}

// list_of applies parse_ice_server to each element of the array.
Result<std::vector<session::IceServerJson>, json::Error> parse_ice_servers(const json::Value& value) {
  return json::list_of(parse_ice_server)(value);
}

}  // namespace zelk::backend
