#include "pipe/event.hpp"

#include <type_traits>

namespace zelk::session {
namespace {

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

void write_members(const Event::Incoming& e, json::Writer& out) {
  out.member("peer", e.peer).member("trust", e.trust);
  write_words_entry(e.words, out);
}

void write_members(const Event::Words& e, json::Writer& out) {
  out.member("peer", e.peer).member("trust", e.trust);
  write_words_entry(e.words, out);
}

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

void write_members(const Event::Ended& e, json::Writer& out) {
  out.member("reason", e.reason).key("summary");
  write_summary(e.summary, out);
}

}  // namespace

void write_event(const Event& event, json::Writer& out) {
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        // Grants and calls have writers of their own that put the enclosing
        // tag first.
        if constexpr (std::is_same_v<K, Event::Grants>) {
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
