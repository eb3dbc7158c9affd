/*
 * Encodes and decodes the control channel's JSON messages and carries them over a data channel.
 * kTypes ties each variant index to its tag, and writing and reading both go through that index:
 * writing puts the tag first, then write_members adds the type's members, while Grant and Call are
 * written flat by the session helpers. Reading finds the tag with read_tagged and dispatches on
 * its index in read_members. send_control polls the channel's state until it is open and then
 * sends the message as text; recv_control waits for the next message event and parses it.
 * answer_ping fills a Pong from readings of the engine clock.
 */
#include "transport/control.hpp"

#include <array>
#include <utility>

#include "base/variant.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"

namespace zelk::transport::webrtc {

namespace {

namespace asio = boost::asio;

// Must list the tags in the Variant's alternative order: type() indexes this array by
// value.index(), and the case numbers in read_members are these positions, e.g. 11 is "view_offer"
// and ViewOffer.
constexpr std::array<std::string_view, kControlTypeCount> kTypes = {
    "ping",       "pong",      "grant",      "clipboard",   "monitors", "watch", "capabilities", "sas", "restart",
    "restarting", "open_view", "view_offer", "view_answer", "owner",    "chat",  "call",         "end",
};

// The subject text carried by the PeerDisconnected error of a send that never saw the channel
// open.
constexpr std::string_view kClosingSubject = "the channel was opening";

// --- Writing ---

void write_monitor(const MonitorInfo& m, json::Writer& out) {
  // Members are written in this order, so the compact text always has the same shape.
  out.begin_object()
      .member("id", m.id)
      .member("name", m.name)
      .member("width", m.width)
      .member("height", m.height)
      .member("x", m.x)
      .member("y", m.y)
      .end_object();
}

// The members after "type" of the types that do not stand flat.
void write_members(const ControlMessage::Variant& value, json::Writer& out) {
  using M = ControlMessage;
  // Every alternative needs an arm or the visit does not compile; Grant and Call never reach here
  // from write_control_message, and the member-less arms leave the object as just its "type".
  std::visit(Overloaded{
                 [&](const M::Ping& m) { out.member("sent", m.sent); },
                 [&](const M::Pong& m) {
                   out.member("sent", m.sent).member("received", m.received).member("replied", m.replied);
                 },
                 [&](const M::Clipboard& m) { out.member("text", m.text); },
                 [&](const M::Monitors& m) {
                   // "list" holds one object per monitor, followed by the flat "watching" id
                   // array.
                   out.key("list").begin_array();
                   for (const MonitorInfo& monitor : m.list) write_monitor(monitor, out);
                   out.end_array().member("watching", m.watching);
                 },
                 [&](const M::Watch& m) { out.member("ids", m.ids); },
                 [&](const M::Capabilities& m) {
                   out.member("sas", m.sas).member("restart", m.restart).member("chat", m.chat).member(
                       "call", m.call);
                 },
                 [&](const M::OpenView& m) { out.member("view", m.view).member("screen", m.screen); },
                 [&](const M::ViewOffer& m) { out.member("view", m.view).member("sdp", m.sdp); },
                 [&](const M::ViewAnswer& m) { out.member("view", m.view).member("sdp", m.sdp); },
                 [&](const M::Owner& m) { out.member("busy", m.busy); },
                 [&](const M::Chat& m) { out.member("text", m.text); },
                 [&](const M::Sas&) {},
                 [&](const M::Restart&) {},
                 [&](const M::Restarting&) {},
                 [&](const M::End&) {},
                 [&](const M::Grant&) {},
                 [&](const M::Call&) {},
             },
             value);
}

// --- Reading ---

Result<MonitorInfo, json::Error> read_monitor(const json::Value& value) {
  json::ObjectReader r(value, "struct MonitorInfo");
  MonitorInfo m;
  m.id = r.required<std::uint32_t>("id");
  m.name = r.required<std::string>("name");
  m.width = r.required<std::uint32_t>("width");
  m.height = r.required<std::uint32_t>("height");
  m.x = r.required<std::int32_t>("x");
  m.y = r.required<std::int32_t>("y");
  return r.finish(std::move(m));
}

// index is the tag's position in kTypes from read_tagged; the case numbers below must follow that
// order.
Result<ControlMessage, json::Error> read_members(std::size_t index, json::Fields fields) {
  using M = ControlMessage;
  json::ObjectReader r(std::move(fields));
  switch (index) {
    case 0: {
      M::Ping m;
      m.sent = r.required<std::uint64_t>("sent");
      return widen<ControlMessage>(r.finish(m));
    }
    case 1: {
      M::Pong m;
      m.sent = r.required<std::uint64_t>("sent");
      m.received = r.required<std::uint64_t>("received");
      m.replied = r.required<std::uint64_t>("replied");
      return widen<ControlMessage>(r.finish(m));
    }
    case 2: {
      // Grant and Call take their members flat from the remaining fields through the session
      // readers, and their errors pass through unchanged.
      auto grants = session::read_flat_grants(r.rest());
      if (!grants) return std::unexpected(std::move(grants.error()));
      return ControlMessage(M::Grant{*grants});
    }
    case 3: {
      M::Clipboard m;
      m.text = r.required<std::string>("text");
      return widen<ControlMessage>(r.finish(std::move(m)));
    }
    case 4: {
      M::Monitors m;
      m.list = r.required("list", json::list_of(read_monitor));
      m.watching = r.required<std::vector<std::uint32_t>>("watching");
      return widen<ControlMessage>(r.finish(std::move(m)));
    }
    case 5: {
      M::Watch m;
      m.ids = r.required<std::vector<std::uint32_t>>("ids");
      return widen<ControlMessage>(r.finish(std::move(m)));
    }
    case 6: {
      M::Capabilities m;
      m.sas = r.required<bool>("sas");
      m.restart = r.required<bool>("restart");
      // Unlike sas and restart, these two may be absent and then read as false.
      m.chat = r.defaulted<bool>("chat", false);
      m.call = r.defaulted<bool>("call", false);
      return widen<ControlMessage>(r.finish(m));
    }
    // sas, restart, restarting: no members, and extra ones never fail.
    case 7: return ControlMessage(M::Sas{});
    case 8: return ControlMessage(M::Restart{});
    case 9: return ControlMessage(M::Restarting{});
    case 10: {
      M::OpenView m;
      m.view = r.required<std::uint32_t>("view");
      m.screen = r.required<std::uint32_t>("screen");
      return widen<ControlMessage>(r.finish(m));
    }
    case 11: {
      M::ViewOffer m;
      m.view = r.required<std::uint32_t>("view");
      m.sdp = r.required<std::string>("sdp");
      return widen<ControlMessage>(r.finish(std::move(m)));
    }
    case 12: {
      M::ViewAnswer m;
      m.view = r.required<std::uint32_t>("view");
      m.sdp = r.required<std::string>("sdp");
      return widen<ControlMessage>(r.finish(std::move(m)));
    }
    case 13: {
      M::Owner m;
      m.busy = r.required<bool>("busy");
      return widen<ControlMessage>(r.finish(m));
    }
    case 14: {
      M::Chat m;
      m.text = r.required<std::string>("text");
      return widen<ControlMessage>(r.finish(std::move(m)));
    }
    case 15: {
      auto call = session::read_flat_call(r.rest());
      if (!call) return std::unexpected(std::move(call.error()));
      return ControlMessage(M::Call{std::move(*call)});
    }
    // Index 16, "end", lands here, as does any index without a case of its own; no members are
    // read.
    default: return ControlMessage(M::End{});
  }
}

TransportError closed_while_opening() { return TransportError::PeerDisconnected{std::string(kClosingSubject)}; }

}  // namespace

// .at throws std::out_of_range for an index of 17 or more, whereas type() below indexes the
// variant's own index, which always lies in range.
std::string_view control_type_name(std::size_t index) { return kTypes.at(index); }

std::string_view ControlMessage::type() const { return kTypes[value.index()]; }

void write_control_message(const ControlMessage& message, json::Writer& out) {
  // Grant and Call open and close their own object, with the "type" tag written among their flat
  // members.
  if (const auto* grant = message.get_if<ControlMessage::Grant>()) {
    session::write_grants_tagged(grant->grants, "type", message.type(), out);
  } else if (const auto* call = message.get_if<ControlMessage::Call>()) {
    session::write_call_tagged(call->call, "type", message.type(), out);
  } else {
    out.begin_object().member("type", message.type());
    write_members(message.value, out);
    out.end_object();
  }
}

Result<std::string, json::Error> control_message_text(const ControlMessage& message) {
  std::string text;
  text.reserve(128);  // messages are small; most fit without growing
  json::Writer out(text);
  write_control_message(message, out);
  // The writer reports an error only when finishing, so the text is returned only after that
  // check.
  if (auto done = out.finish(); !done) return std::unexpected(std::move(done.error()));
  return text;
}

Result<ControlMessage, json::Error> read_control_message(const json::Value& value) {
  auto tagged = json::read_tagged(value, "type", kTypes, "internally tagged enum ControlMessage");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_members(tagged->index, std::move(tagged->fields));
}

Result<ControlMessage, json::Error> parse_control_message(std::string_view bytes) {
  // 127 levels below the limit of 128: a 128th level fails.
  auto tree = json::parse(bytes, json::ParseOptions{.max_depth = 127});
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_control_message(*tree);
}

asio::awaitable<Result<void, TransportError>> send_control(DataChannelHandle channel,
                                                          const ControlMessage& message, runtime::Clock& clock) {
  // A channel that never opens would otherwise hold the sending task for good.
  const auto deadline = clock.now_mono() + kControlOpenTimeout;
  // Each pass queries the state: a failed query returns the channel's error, Open leaves the loop,
  // Connecting before the deadline sleeps kControlOpenPoll and asks again (30 s / 20 ms is about
  // 1500 passes), and anything else ends the wait with closed_while_opening.
  for (;;) {
    auto state = channel->state();
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (*state == ChannelState::Open) break;
    if (*state != ChannelState::Connecting || clock.now_mono() >= deadline) co_return fail(closed_while_opening());
    co_await clock.sleep_for(kControlOpenPoll);
  }
  auto text = control_message_text(message);
  // A message that has no JSON form becomes Malformed and is never sent.
  if (!text) co_return fail(TransportError(TransportError::Malformed{std::move(text.error())}));
  // The send's own result is returned unchanged; a failed send is not attempted again.
  co_return co_await channel->send_text(std::move(*text));
}

asio::awaitable<Result<std::optional<ControlMessage>, TransportError>> recv_control(
    DataChannelHandle channel) {
  for (;;) {
    auto event = co_await channel->next_event();
    // An error from next_event reads as a closed channel: the caller gets an empty optional, not a
    // failure.
    if (!event || std::holds_alternative<ChannelClosed>(*event)) co_return std::optional<ControlMessage>();
    std::string_view bytes;
    if (const auto* text = std::get_if<TextMessage>(&*event)) {
      bytes = text->text;
    } else if (const auto* binary = std::get_if<BinaryMessage>(&*event)) {
      // A binary payload is taken as the same JSON bytes as a text one.
      bytes = std::string_view(reinterpret_cast<const char*>(binary->bytes.data()), binary->bytes.size());
    } else {
      // Events that carry no message are skipped and the loop waits for the next one.
      continue;
    }
    auto message = parse_control_message(bytes);
    // A message that does not parse ends this call with Malformed; the event is already consumed,
    // so it is gone.
    if (!message) co_return fail(TransportError(TransportError::Malformed{std::move(message.error())}));
    co_return std::optional<ControlMessage>(std::move(*message));
  }
}

std::uint64_t engine_micros(const runtime::Clock& clock, std::chrono::steady_clock::time_point engine_start) {
  // micros_between gives 0 when now is before engine_start and saturates at the largest u64.
  return micros_between(engine_start, clock.now_mono());
}

ControlMessage::Pong answer_ping(const ControlMessage::Ping& ping, const runtime::Clock& clock,
                                 std::chrono::steady_clock::time_point engine_start) {
  ControlMessage::Pong pong;
  pong.sent = ping.sent;
  // Two separate readings, so received never exceeds replied on a monotonic clock; sent is echoed
  // untouched.
  pong.received = engine_micros(clock, engine_start);
  pong.replied = engine_micros(clock, engine_start);
  return pong;
}

}  // namespace zelk::transport::webrtc
