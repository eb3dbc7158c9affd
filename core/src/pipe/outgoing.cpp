/*
 * Turns each message the engine sends the user interface into one compact JSON value, and reads
 * such values back on the desktop side. A variant with data becomes a one-member object named from
 * kVariants, a unit variant the bare name, while phases carry an internal "kind" member. The
 * writers nest from write_outgoing through write_reply down to write_phase, and each parser
 * mirrors its writer, going from read_variant or read_tagged to with_alternative, which maps the
 * index to the alternative's type. The settings file shares write_settings and read_settings with
 * the pipe.
 */
#include "pipe/outgoing.hpp"

#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/variant.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "pipe/event.hpp"
#include "system/fs.hpp"
#include "system/plain_file.hpp"

namespace zelk::session {
namespace {

// Two flags in JSON; a larger file is not one this program wrote.
constexpr std::uint64_t kMaxSettingsFileBytes = 64 * 1024;

// --- Records ---

void write_presence(const Presence& p, json::Writer& out) {
  // These keys must match what parse_presence reads; online is required there, so renaming it
  // makes every Presence line fail on the desktop side.
  out.begin_object()
      .member("id", p.id)
      .member("online", p.online)
      .member("reason", p.reason)
      .end_object();
}

void write_unattended(const UnattendedStatus& u, json::Writer& out) {
  // askAnyway and error are the names parse_unattended_status reads, with error optional there.
  out.begin_object()
      .member("enabled", u.enabled)
      .member("askAnyway", u.ask_anyway)
      .member("error", u.error)
      .end_object();
}

void write_settings(const Settings& s, json::Writer& out) {
  // This writer serves both the pipe and the settings file, and read_settings reads a missing key
  // as false, so a renamed key would make older files read back with that setting off instead of
  // failing.
  out.begin_object()
      .member("lockOnEnd", s.lock_on_end)
      .member("reportCrashes", s.report_crashes)
      .end_object();
}

void write_identity(const AgentIdentity& a, json::Writer& out) {
  // parse_identity requires all four members, so none may be dropped from this object.
  out.begin_object()
      .member("deviceKey", a.device_key)
      .member("dataDir", a.data_dir)
      .member("logFile", a.log_file)
      .member("service", a.service)
      .end_object();
}

void write_phase(const Phase& phase, json::Writer& out) {
  // The tag comes from kKinds by the alternative's index, so a Hosting phase, index 2, starts
  // {"kind":"hosting". The order of kKinds must therefore follow the std::variant.
  out.begin_object().member("kind", Phase::kKinds[phase.kind.index()]);
  std::visit(Overloaded{
                 [](const Phase::Idle&) {},
                 [&](const Phase::Incoming& p) {
                   out.member("peer", p.peer).member("trust", p.trust);
                   // write_words_entry writes its own key, since no key call names one before it.
                   write_words_entry(p.words, out);
                   out.member("unlocked", p.unlocked).member("secondsLeft", p.seconds_left);
                 },
                 [&](const Phase::Hosting& p) {
                   out.member("peer", p.peer);
                   write_words_entry(p.words, out);
                   // Grants go flat into the phase's object rather than under a key, and
                   // parse_hosting takes them from whatever members its named reads leave over.
                   write_grants_members(p.grants, out);
                   out.member("up", p.up).key("chat").begin_array();
                   for (const ChatLine& line : p.chat) write_chat_line(line, out);
                   out.end_array();
                 },
             },
             phase.kind);
  // The object is closed for every alternative, so an idle phase is just {"kind":"idle"}.
  out.end_object();
}

// --- Variants shared by Outgoing and Reply: each a one-member object ---

void write_presence_variant(const Presence& p, json::Writer& out) {
  // Produces {"Presence":{...}}; Outgoing and Reply share these helpers because both spell the
  // variant the same way.
  out.begin_object().key("Presence");
  write_presence(p, out);
  out.end_object();
}

void write_unattended_variant(const UnattendedStatus& u, json::Writer& out) {
  out.begin_object().key("Unattended");
  write_unattended(u, out);
  out.end_object();
}

void write_pins_variant(const Pins& pins, json::Writer& out) {
  // The ids go straight under the name as an array, as in {"Pins":["a","b"]}, which is the shape
  // parse_pins reads.
  out.begin_object().member("Pins", pins.ids).end_object();
}

void write_settings_variant(const Settings& s, json::Writer& out) {
  out.begin_object().key("Settings");
  write_settings(s, out);
  out.end_object();
}

// Each alternative writes exactly one JSON value, so the result can stand under "reply"; Done has
// no data and becomes the bare string "Done".
void write_reply(const Reply& reply, json::Writer& out) {
  std::visit(Overloaded{
                 [&](const Presence& p) { write_presence_variant(p, out); },
                 [&](const Snapshot& s) {
                   // Two objects open here, the variant's and the Snapshot struct's, hence the two
                   // closes below.
                   out.begin_object().key("Snapshot").begin_object().key("phase");
                   write_phase(s.phase, out);
                   out.end_object().end_object();
                 },
                 [&](const UnattendedStatus& u) { write_unattended_variant(u, out); },
                 [&](const AgentIdentity& a) {
                   out.begin_object().key("Identity");
                   write_identity(a, out);
                   out.end_object();
                 },
                 [&](const Pins& p) { write_pins_variant(p, out); },
                 [&](const Reading& r) {
                   // A Reading is written under "Journal", its name in Reply::kVariants, not under
                   // its type name.
                   out.begin_object().key("Journal");
                   write_reading(r, out);
                   out.end_object();
                 },
                 [&](const Settings& s) { write_settings_variant(s, out); },
                 [&](const Reply::Report& r) {
                   // refusal goes straight under Report, so the payload is the optional string
                   // itself, as parse_report reads it.
                   out.begin_object().member("Report", r.refusal).end_object();
                 },
                 [&](const Reply::Done&) { out.value("Done"); },
             },
             reply.value);
}

}  // namespace

Result<void, json::Error> write_outgoing(const Outgoing& message, std::string& out) {
  json::Writer w(out);
  std::visit(Overloaded{
                 [&](const Event& e) {
                   // An event becomes {"Session":{...}}, with its "kind" tag inside the inner
                   // object where parse_event looks for it.
                   w.begin_object().key("Session");
                   write_event(e, w);
                   w.end_object();
                 },
                 [&](const Presence& p) { write_presence_variant(p, w); },
                 [&](const UnattendedStatus& u) { write_unattended_variant(u, w); },
                 [&](const Pins& p) { write_pins_variant(p, w); },
                 [&](const Settings& s) { write_settings_variant(s, w); },
                 [&](const Outgoing::CrashesSent&) { w.value("CrashesSent"); },
                 [&](const Outgoing::Reply& r) {
                   // This is a struct variant, {"Reply":{"id":7,"reply":...}}, with the id
                   // repeated from the query.
                   w.begin_object().key("Reply").begin_object().member("id", r.id).key("reply");
                   write_reply(r.reply, w);
                   w.end_object().end_object();
                 },
             },
             message.value);
  // Errors found while writing surface only here, because the calls above chain without checking.
  return w.finish();
}

Result<Settings, json::Error> read_settings(const json::Value& value) {
  json::ObjectReader r(value, "struct Settings");
  Settings s;
  // defaulted gives false for an absent key, so {} reads as both settings off.
  s.lock_on_end = r.defaulted<bool>("lockOnEnd", false);
  s.report_crashes = r.defaulted<bool>("reportCrashes", false);
  return r.finish(s);
}

std::string settings_file_text(const Settings& settings) {
  std::string text;
  // The file gets the indented layout, while pipe lines are written compact through
  // write_outgoing.
  json::Writer w(text, json::Layout::Indented);
  write_settings(settings, w);
  return text;
}

Result<Settings, json::Error> parse_settings_file(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_settings(*value);
}

Result<Settings> load_settings(const std::filesystem::path& path) {
  // read_all is capped at kMaxSettingsFileBytes, 65536 bytes.
  auto text = system::plain_file::read_all(path, kMaxSettingsFileBytes);
  if (!text) {
    // Only a missing file counts as default settings; any other read failure is returned.
    if (system::plain_file::not_found(text.error())) return Settings{};
    return fail(Error(text.error()));
  }
  auto settings = parse_settings_file(*text);
  // A parse error is wrapped in the general Error type, just like a read failure.
  if (!settings) return fail(Error(settings.error()));
  return *settings;
}

Result<void, OsError> store_settings(const std::filesystem::path& path, const Settings& settings) {
  // A bare name such as "settings.json" has no parent path, so no folder is created.
  if (path.has_parent_path()) {
    if (auto made = system::fs::create_dir_all(path.parent_path()); !made) return made;
  }
  auto temp = path;
  // replace_extension adds the dot itself, so "settings.json" becomes "settings.json.tmp" and a
  // name with no extension such as "cfg" becomes "cfg.json.tmp".
  temp.replace_extension("json.tmp");
  // The text is built before the call, and replace_whole receives the final path, the temporary
  // path and the content.
  return system::plain_file::replace_whole(path, temp, settings_file_text(settings));
}

}  // namespace zelk::session

namespace zelk::backend {
namespace {

using session::Outgoing;
using session::Phase;
using session::Reply;

Result<session::Pins, json::Error> parse_pins(const json::Value& value) {
  // A Pins payload is a bare array of strings, widened into Pins.
  return widen<session::Pins>(json::read<std::vector<std::string>>(value));
}

Result<session::AgentIdentity, json::Error> parse_identity(const json::Value& value) {
  json::ObjectReader r(value, "struct AgentIdentity");
  session::AgentIdentity a;
  a.device_key = r.required<std::string>("deviceKey");
  a.data_dir = r.required<std::string>("dataDir");
  a.log_file = r.required<std::string>("logFile");
  a.service = r.required<bool>("service");
  return r.finish(std::move(a));
}

Result<session::Snapshot, json::Error> parse_snapshot(const json::Value& value) {
  json::ObjectReader r(value, "struct Snapshot");
  session::Snapshot s;
  s.phase = r.required("phase", parse_phase);
  return r.finish(std::move(s));
}

Result<Reply::Report, json::Error> parse_report(const json::Value& value) {
  // The payload is an optional string, read straight into Report.
  return widen<Reply::Report>(json::read<std::optional<std::string>>(value));
}

// A payload read by `read`, wrapped as the enclosing variant type V.
template <class V, class F>
Result<V, json::Error> newtype(const json::Variant& variant, F&& read) {
  // variant.newtype runs read on the payload, and widen then wraps the record as the enclosing
  // type V.
  return widen<V>(variant.newtype(std::forward<F>(read)));
}

template <class V, class T>
Result<V, json::Error> unit(const json::Variant& variant) {
  // Any error from the unit check is passed on; otherwise a default T is wrapped in V.
  if (auto r = variant.unit(); !r) return std::unexpected(std::move(r.error()));
  return V{T{}};
}

Result<Outgoing, json::Error> parse_outgoing_reply(const json::Variant& variant) {
  // The type name passed here labels this reader; id and reply are both required.
  json::ObjectReader r(variant, "struct variant Outgoing::Reply");
  Outgoing::Reply reply;
  reply.id = r.required<std::uint64_t>("id");
  reply.reply = r.required("reply", parse_reply);
  return widen<Outgoing>(r.finish(std::move(reply)));
}

Result<Phase, json::Error> parse_incoming(json::Fields fields) {
  json::ObjectReader r(std::move(fields));
  Phase::Incoming p;
  p.peer = r.required<std::string>("peer");
  p.trust = r.required<std::string>("trust");
  // Here words is read with the WordList reader, whereas event_desktop reads event words with
  // read_words.
  p.words = r.required<session::WordList>("words");
  p.unlocked = r.required<bool>("unlocked");
  p.seconds_left = r.required<std::uint64_t>("secondsLeft");
  return widen<Phase>(r.finish(std::move(p)));
}

Result<Phase, json::Error> parse_hosting(json::Fields fields) {
  json::ObjectReader r(std::move(fields));
  Phase::Hosting p;
  p.peer = r.required<std::string>("peer");
  p.words = r.required<session::WordList>("words");
  p.up = r.required<bool>("up");
  // parse_chat_line is overloaded, so a lambda picks the Value form for each array element.
  p.chat = r.required("chat", json::list_of([](const json::Value& v) { return parse_chat_line(v); }));
  // What the phase did not claim carries the grants.
  p.grants = r.flatten(session::read_flat_grants);
  return widen<Phase>(r.finish(std::move(p)));
}

}  // namespace

Result<std::size_t, json::Error> outgoing_variant_of(std::string_view name, json::Position at) {
  // Returns the index of name in kVariants, the same index read_variant yields.
  return json::match_name(name, Outgoing::kVariants, at);
}

Result<std::size_t, json::Error> reply_variant_of(std::string_view name, json::Position at) {
  return json::match_name(name, Reply::kVariants, at);
}

Result<std::size_t, json::Error> phase_kind_of(std::string_view name, json::Position at) {
  return json::match_name(name, Phase::kKinds, at);
}

Result<session::Outgoing, json::Error> read_outgoing_line(std::string_view line) {
  // Parse errors return before any variant is looked at.
  auto value = json::parse(line);
  if (!value) return std::unexpected(std::move(value.error()));
  return parse_outgoing(*value);
}

Result<session::Outgoing, json::Error> parse_outgoing(const json::Value& value) {
  // read_variant gives the variant's index in kVariants together with its payload.
  auto variant = json::read_variant(value, Outgoing::kVariants, "enum Outgoing");
  if (!variant) return std::unexpected(std::move(variant.error()));
  const json::Variant& v = *variant;
  // with_alternative calls the lambda for the alternative at that index, so kVariants must list
  // names in the std::variant's type order. For example, index 5, "CrashesSent", maps to
  // CrashesSent, a unit variant.
  return with_alternative<decltype(Outgoing::value)>(
      v.index, Overloaded{
                   [&](std::type_identity<session::Event>) { return newtype<Outgoing>(v, parse_event); },
                   [&](std::type_identity<session::Presence>) { return newtype<Outgoing>(v, parse_presence); },
                   [&](std::type_identity<session::UnattendedStatus>) {
                     return newtype<Outgoing>(v, parse_unattended_status);
                   },
                   [&](std::type_identity<session::Pins>) { return newtype<Outgoing>(v, parse_pins); },
                   [&](std::type_identity<session::Settings>) { return newtype<Outgoing>(v, parse_settings); },
                   [&](std::type_identity<Outgoing::CrashesSent>) { return unit<Outgoing, Outgoing::CrashesSent>(v); },
                   [&](std::type_identity<Outgoing::Reply>) { return parse_outgoing_reply(v); },
               });
}

Result<session::Presence, json::Error> parse_presence(const json::Value& value) {
  json::ObjectReader r(value, "struct Presence");
  session::Presence p;
  // id and reason may be absent; only online is required.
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
  // Delegating to session::read_settings keeps the pipe and the file under one reading rule.
  return session::read_settings(value);
}

Result<session::Reply, json::Error> parse_reply(const json::Value& value) {
  auto variant = json::read_variant(value, Reply::kVariants, "enum Reply");
  if (!variant) return std::unexpected(std::move(variant.error()));
  const json::Variant& v = *variant;
  // Uses the same dispatch as parse_outgoing over Reply's nine alternatives; index 5, "Journal",
  // reads a Reading through session::read_reading.
  return with_alternative<decltype(Reply::value)>(
      v.index, Overloaded{
                   [&](std::type_identity<session::Presence>) { return newtype<Reply>(v, parse_presence); },
                   [&](std::type_identity<session::Snapshot>) { return newtype<Reply>(v, parse_snapshot); },
                   [&](std::type_identity<session::UnattendedStatus>) {
                     return newtype<Reply>(v, parse_unattended_status);
                   },
                   [&](std::type_identity<session::AgentIdentity>) { return newtype<Reply>(v, parse_identity); },
                   [&](std::type_identity<session::Pins>) { return newtype<Reply>(v, parse_pins); },
                   [&](std::type_identity<session::Reading>) { return newtype<Reply>(v, session::read_reading); },
                   [&](std::type_identity<session::Settings>) { return newtype<Reply>(v, parse_settings); },
                   [&](std::type_identity<Reply::Report>) { return newtype<Reply>(v, parse_report); },
                   [&](std::type_identity<Reply::Done>) { return unit<Reply, Reply::Done>(v); },
               });
}

Result<session::Phase, json::Error> parse_phase(const json::Value& value) {
  auto tagged = json::read_tagged(value, "kind", Phase::kKinds, "internally tagged enum Phase");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // These are the fields left after the tag, and they are moved into whichever phase reader runs;
  // only one of them does.
  json::Fields& fields = tagged->fields;
  return with_alternative<decltype(Phase::kind)>(
      tagged->index,
      Overloaded{
          // Other members of an idle phase are ignored.
          [](std::type_identity<Phase::Idle>) -> Result<Phase, json::Error> { return Phase{Phase::Idle{}}; },
          [&](std::type_identity<Phase::Incoming>) { return parse_incoming(std::move(fields)); },
          [&](std::type_identity<Phase::Hosting>) { return parse_hosting(std::move(fields)); },
      });
}

}  // namespace zelk::backend
