/*
 * Turns the session's outgoing messages into JSON text and keeps the two settings flags in a small
 * JSON file. Each variant of Outgoing, and of the Reply nested in it, is written as an object with
 * a single member named after the variant; the variants without members are written as a bare
 * string instead. The record writers at the top are shared by both message kinds and by the
 * settings file, so renaming a member there changes it everywhere it appears. When settings are
 * read back, missing members become false, and a missing file yields the defaults.
 */
#include "session/outgoing.hpp"

#include <cerrno>
#include <iterator>
#include <system_error>
#include <type_traits>
#include <utility>

#include "json/parse.hpp"
#include "system/fs.hpp"
#include "system/plain_file.hpp"

namespace zelk::session {
namespace {

// Two flags in JSON; a larger file is not one this program wrote.
constexpr std::uint64_t kMaxSettingsFileBytes = 64 * 1024;

// Collects the call operators of several lambdas into one visitor, so std::visit calls the one
// whose parameter matches the held alternative; C++20 aggregate deduction makes a deduction guide
// unnecessary.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// --- Records ---

void write_presence(const Presence& p, json::Writer& out) {
  out.begin_object()
      .member("id", p.id)
      .member("online", p.online)
      .member("reason", p.reason)
      .end_object();
}

void write_unattended(const UnattendedStatus& u, json::Writer& out) {
  out.begin_object()
      .member("enabled", u.enabled)
      .member("askAnyway", u.ask_anyway)
      .member("error", u.error)
      .end_object();
}

void write_settings(const Settings& s, json::Writer& out) {
  out.begin_object()
      .member("lockOnEnd", s.lock_on_end)
      .member("reportCrashes", s.report_crashes)
      .end_object();
}

void write_identity(const AgentIdentity& a, json::Writer& out) {
  out.begin_object()
      .member("deviceKey", a.device_key)
      .member("dataDir", a.data_dir)
      .member("logFile", a.log_file)
      .member("service", a.service)
      .end_object();
}

void write_phase(const Phase& phase, json::Writer& out) {
  // The kind name is looked up by the variant's index, so Phase::kKinds must list its names in the
  // same order as the alternatives of phase.kind. Idle adds nothing after "kind".
  out.begin_object().member("kind", Phase::kKinds[phase.kind.index()]);
  std::visit(Overloaded{
                 [](const Phase::Idle&) {},
                 [&](const Phase::Incoming& p) {
                   out.member("peer", p.peer).member("trust", p.trust);
                   // Adds its members to the object that is still open here, not to a nested
                   // object, so they sit beside "peer" and "trust".
                   write_words_entry(p.words, out);
                   out.member("unlocked", p.unlocked).member("secondsLeft", p.seconds_left);
                 },
                 [&](const Phase::Hosting& p) {
                   out.member("peer", p.peer);
                   write_words_entry(p.words, out);
                   write_grants_members(p.grants, out);
                   // The chat lines are written in their stored order as an array under "chat",
                   // and that array is closed before the phase object.
                   out.member("up", p.up).key("chat").begin_array();
                   for (const ChatLine& line : p.chat) write_chat_line(line, out);
                   out.end_array();
                 },
             },
             phase.kind);
  out.end_object();
}

// --- Variants shared by Outgoing and Reply: each a one-member object ---

void write_presence_variant(const Presence& p, json::Writer& out) {
  // Example: a Presence becomes {"Presence":{"id":…,"online":…,"reason":…}}, the same shape for
  // Outgoing and for Reply.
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
  out.begin_object().member("Pins", pins.ids).end_object();
}

void write_settings_variant(const Settings& s, json::Writer& out) {
  out.begin_object().key("Settings");
  write_settings(s, out);
  out.end_object();
}

void write_reply(const Reply& reply, json::Writer& out) {
  std::visit(Overloaded{
                 [&](const Presence& p) { write_presence_variant(p, out); },
                 [&](const Snapshot& s) {
                   // A snapshot nests twice, {"Snapshot":{"phase":{…}}}, so two objects are closed
                   // after the phase has been written.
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
                   out.begin_object().key("Journal");
                   write_reading(r, out);
                   out.end_object();
                 },
                 [&](const Settings& s) { write_settings_variant(s, out); },
                 [&](const Reply::Report& r) {
                   // Report carries only its refusal as the member's value. Done, below, has no
                   // members and is written as the bare string "Done".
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
                   // A reply is wrapped together with the id it answers:
                   // {"Reply":{"id":…,"reply":…}}, where the inner value has the one-member shape
                   // written by write_reply.
                   w.begin_object().key("Reply").begin_object().member("id", r.id).key("reply");
                   write_reply(r.reply, w);
                   w.end_object().end_object();
                 },
             },
             message.value);
  // The outcome comes from finish alone; the visit itself only feeds the writer.
  return w.finish();
}

Result<Settings, json::Error> read_settings(const json::Value& value) {
  json::ObjectReader r(value, "struct Settings");
  Settings s;
  // An absent member takes false, so a file that lacks a member still loads, with that flag off.
  s.lock_on_end = r.defaulted<bool>("lockOnEnd", false);
  s.report_crashes = r.defaulted<bool>("reportCrashes", false);
  return r.finish(s);
}

std::string settings_file_text(const Settings& settings) {
  std::string text;
  // Written with indentation, using the same record writer as the Settings message, so the file
  // and the message share member names.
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
  // Reads at most kMaxSettingsFileBytes. A missing file is not an error and yields the defaults,
  // with both flags off. Any other read failure, and any text that is not valid settings JSON,
  // fails the load.
  auto text = system::plain_file::read_all(path, kMaxSettingsFileBytes);
  if (!text) {
    if (system::plain_file::not_found(text.error())) return Settings{};
    return fail(Error(text.error()));
  }
  auto settings = parse_settings_file(*text);
  if (!settings) return fail(Error(settings.error()));
  return *settings;
}

Result<void, OsError> store_settings(const std::filesystem::path& path, const Settings& settings) {
  // A bare file name has no parent, so no directory is created for it.
  if (path.has_parent_path()) {
    if (auto made = system::fs::create_dir_all(path.parent_path()); !made) return made;
  }
  auto temp = path;
  // Example: "dir/settings.json" gives "dir/settings.json.tmp", and a name without an extension
  // gets the same suffix. The temp path therefore always differs from the target.
  temp.replace_extension("json.tmp");
  return system::plain_file::replace_whole(path, temp, settings_file_text(settings));
}

}  // namespace zelk::session
