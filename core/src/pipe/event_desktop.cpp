/*
 * Reads the engine's session events on the desktop side. parse_event lets json::read_tagged find
 * the "kind" tag among the members and turn it into an index into Event::kKinds. read_members then
 * picks that kind's reader for the members left over. Most kinds go through read_kind, which fills
 * one default-built record through an ObjectReader and widens it to Event, while the grants, chat
 * and call kinds hand the fields to their own flat readers. parse_chat_line also serves the
 * hosting phase's chat list in outgoing.cpp.
 */
#include "pipe/event_desktop.hpp"

#include <string>
#include <utility>

namespace zelk::backend {
namespace {

using session::Event;

// The Incoming, Words, Offer and Hosting kinds share this reader: array_of<4> builds the reader
// for the "words" array and reads each element with json::read_string.
const auto read_words = json::array_of<4>([](const json::Value& v) { return json::read_string(v); });

// Reads one element of "iceServers", with all three members required. Each required call keeps any
// failure inside the reader, since it returns a plain value, and finish yields either the server
// or the error.
Result<session::IceServerJson, json::Error> parse_ice_server(const json::Value& value) {
  json::ObjectReader r(value, "struct IceServerJson");
  session::IceServerJson server;
  server.urls = r.required<std::vector<std::string>>("urls");
  server.username = r.required<std::string>("username");
  server.credential = r.required<std::string>("credential");
  return r.finish(std::move(server));
}

// Reads the members of one kind that has a plain member list; `read` fills
// the kind from the reader.
template <class K, class F>
Result<Event, json::Error> read_kind(json::Fields fields, F&& read) {
  json::ObjectReader r(std::move(fields));
  // K must be default-constructible, and members the lambda does not set keep their defaults.
  K kind;
  read(r, kind);
  return widen<Event>(r.finish(std::move(kind)));
}

Result<Event, json::Error> read_members(std::size_t index, json::Fields fields) {
  // index is a position in Event::kKinds as read_tagged found it, so the case numbers must follow
  // that array's order, and every index above 14 reads as Ended.
  switch (index) {
    case 0:
      return read_kind<Event::Requested>(std::move(fields), [](auto& r, auto& e) {
        e.peer = r.template required<std::string>("peer");
      });
    case 1:
      return read_kind<Event::Stage>(std::move(fields), [](auto& r, auto& e) {
        e.label = r.template required<std::string>("label");
        e.detail = r.template required<std::string>("detail");
      });
    case 2:
      return read_kind<Event::Incoming>(std::move(fields), [](auto& r, auto& e) {
        e.peer = r.template required<std::string>("peer");
        e.trust = r.template required<std::string>("trust");
        e.words = r.required("words", read_words);
      });
    case 3:
      return read_kind<Event::Words>(std::move(fields), [](auto& r, auto& e) {
        e.peer = r.template required<std::string>("peer");
        e.trust = r.template required<std::string>("trust");
        e.words = r.required("words", read_words);
      });
    case 4:
      return read_kind<Event::Offer>(std::move(fields), [](auto& r, auto& e) {
        e.peer = r.template required<std::string>("peer");
        e.sdp = r.template required<std::string>("sdp");
        e.ice_servers = r.required("iceServers", parse_ice_servers);
        e.relay_only = r.template required<bool>("relayOnly");
        e.words = r.required("words", read_words);
        e.trust = r.template required<std::string>("trust");
      });
    case 5:
      return read_kind<Event::Hosting>(std::move(fields), [](auto& r, auto& e) {
        e.peer = r.template required<std::string>("peer");
        e.words = r.required("words", read_words);
        // flatten runs after peer and words are read, so the grants come from the members those
        // two did not claim.
        e.grants = r.flatten(read_flat_grants);
      });
    case 6:
      return read_kind<Event::Password>(std::move(fields), [](auto& r, auto& e) {
        e.peer = r.template required<std::string>("peer");
        e.problem = r.template optional<std::string>("problem");
      });
    case 7:
      return read_kind<Event::Unlocked>(std::move(fields), [](auto& r, auto& e) {
        e.peer = r.template required<std::string>("peer");
      });
    case 8:
      return read_kind<Event::Link>(std::move(fields), [](auto& r, auto& e) {
        e.up = r.template required<bool>("up");
      });
    case 9:
      // A grants event's members are the grants themselves, so all the fields go to
      // read_flat_grants.
      return widen<Event>(read_flat_grants(std::move(fields)));
    case 10:
      return read_kind<Event::Transfer>(std::move(fields), [](auto& r, auto& e) {
        e.sent = r.template required<bool>("sent");
        e.path = r.template required<std::string>("path");
        e.bytes = r.template required<std::uint64_t>("bytes");
        e.error = r.template optional<std::string>("error");
      });
    case 11:
      return read_kind<Event::Restart>(std::move(fields), [](auto& r, auto& e) {
        e.sdp = r.template required<std::string>("sdp");
        e.ice_servers = r.required("iceServers", parse_ice_servers);
        e.relay_only = r.template required<bool>("relayOnly");
      });
    case 12:
      // This is the Fields overload, because the chat event's members are the line's own members
      // with the tag removed.
      return widen<Event>(parse_chat_line(std::move(fields)));
    case 13:
      return widen<Event>(session::read_flat_call(std::move(fields)));
    case 14:
      return read_kind<Event::CallIce>(std::move(fields), [](auto& r, auto& e) {
        e.ice_servers = r.required("iceServers", parse_ice_servers);
        e.relay_only = r.template required<bool>("relayOnly");
      });
    default:
      return read_kind<Event::Ended>(std::move(fields), [](auto& r, auto& e) {
        e.reason = r.template required<std::string>("reason");
        // summary may be absent; when present, parse_summary fails if any of its seven members is
        // missing.
        e.summary = r.optional("summary", parse_summary);
      });
  }
}

Result<session::ChatLine, json::Error> read_chat_line(json::ObjectReader r) {
  session::ChatLine line;
  line.sent = r.required<bool>("sent");
  line.text = r.required<std::string>("text");
  line.at_ms = r.required<std::uint64_t>("atMs");
  return r.finish(std::move(line));
}

}  // namespace

// A failure from read_tagged is returned before any member is read.
Result<session::Event, json::Error> parse_event(const json::Value& value) {
  auto tagged = json::read_tagged(value, "kind", Event::kKinds, "internally tagged enum Event");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_members(tagged->index, std::move(tagged->fields));
}

Result<session::ChatLine, json::Error> parse_chat_line(const json::Value& value) {
  // The type name passed here labels this reader, whereas the Fields overload below builds its
  // reader without one.
  return read_chat_line(json::ObjectReader(value, "struct ChatLine"));
}

Result<session::ChatLine, json::Error> parse_chat_line(json::Fields fields) {
  return read_chat_line(json::ObjectReader(std::move(fields)));
}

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

// list_of turns parse_ice_server into a reader for a whole array, which is applied to value at
// once.
Result<std::vector<session::IceServerJson>, json::Error> parse_ice_servers(const json::Value& value) {
  return json::list_of(parse_ice_server)(value);
}

}  // namespace zelk::backend
