// Sample events and engine messages with their exact written forms, shared
// by the writer's tests and the desktop readers' round-trip tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal.hpp"
#include "pipe/event.hpp"
#include "pipe/outgoing.hpp"

namespace zelk::session::samples {

inline const WordList kWords = {"abandon", "ability", "able", "about"};
// Four fixed words used wherever a sample needs a WordList, so every case can share one expected
// JSON fragment.
inline constexpr const char* kWordsJson = R"(["abandon","ability","able","about"])";

// One event sample: the name printed when an assertion fails, the value to write, and the full
// text the writer must produce for it.
struct EventCase {
  const char* name;
  Event event;
  // The expected output has no trailing line feed, writes fields in a fixed order, and writes null
  // for an empty optional.
  std::string written;
};

// Builds a fresh list on each call. The entries show both the null and the filled form of each
// optional field that appears here, such as the password problem, the transfer error and the ended
// summary.
inline std::vector<EventCase> event_cases() {
  // Two ICE servers: a filled one, and one whose lists and texts are all empty. The empty one must
  // still be written with all three keys rather than omitted.
  const std::vector<IceServerJson> servers = {
      {.urls = {"turn:relay.example:3478?transport=udp", "turns:relay.example:443"},
       .username = "1700000000:peer",
       .credential = "c2VjcmV0"},
      {.urls = {}, .username = "", .credential = ""}};
  // The written form of servers, kept as one string because both the "offer" and "callIce" cases
  // splice it in; "restart" instead passes an empty list, written as [].
  const std::string ice =
      R"("iceServers":[{"urls":["turn:relay.example:3478?transport=udp","turns:relay.example:443"],)"
      R"("username":"1700000000:peer","credential":"c2VjcmV0"},{"urls":[],"username":"","credential":""}])";
  // The key plus the array, spliced into each case that carries words.
  const std::string words = std::string(R"("words":)") + kWordsJson;
  return {
      {"requested", Event{Event::Requested{"123 456 789"}}, R"({"kind":"requested","peer":"123 456 789"})"},
      {"stage", Event{Event::Stage{"Reached rendezvous", "signed request delivered to host"}},
       R"({"kind":"stage","label":"Reached rendezvous","detail":"signed request delivered to host"})"},
      {"incoming", Event{Event::Incoming{"p1", "first", kWords}},
       R"({"kind":"incoming","peer":"p1","trust":"first",)" + words + "}"},
      {"words", Event{Event::Words{"p1", "pinned", kWords}},
       R"({"kind":"words","peer":"p1","trust":"pinned",)" + words + "}"},
      {"offer", Event{Event::Offer{"p1", "v=0\r\n", servers, true, kWords, "changed"}},
       R"({"kind":"offer","peer":"p1","sdp":"v=0\r\n",)" + ice + R"(,"relayOnly":true,)" + words +
           R"(,"trust":"changed"})"},
      {"hosting", Event{Event::Hosting{"p1", kWords, Grants{true, false, true, false}}},
       R"({"kind":"hosting","peer":"p1",)" + words +
           R"(,"input":true,"clipboard":false,"audio":true,"files":false})"},
      {"password without problem", Event{Event::Password{"p1", std::nullopt}},
       R"({"kind":"password","peer":"p1","problem":null})"},
      {"password with problem", Event{Event::Password{"p1", "wrong password"}},
       R"({"kind":"password","peer":"p1","problem":"wrong password"})"},
      {"unlocked", Event{Event::Unlocked{"p1"}}, R"({"kind":"unlocked","peer":"p1"})"},
      {"link", Event{Event::Link{false}}, R"({"kind":"link","up":false})"},
      {"grants", Event{Grants{true, true, false, true}},
       R"({"kind":"grants","input":true,"clipboard":true,"audio":false,"files":true})"},
      {"transfer done", Event{Event::Transfer{true, "C:\\Users\\a\\f.txt", 18446744073709551615u, std::nullopt}},
       R"({"kind":"transfer","sent":true,"path":"C:\\Users\\a\\f.txt","bytes":18446744073709551615,"error":null})"},
      {"transfer failed", Event{Event::Transfer{false, "d", 0, "the disk is full"}},
       R"({"kind":"transfer","sent":false,"path":"d","bytes":0,"error":"the disk is full"})"},
      {"restart", Event{Event::Restart{"s", {}, false}},
       R"({"kind":"restart","sdp":"s","iceServers":[],"relayOnly":false})"},
      {"chat", Event{ChatLine{false, "hé \"quoted\"\n\x01", 1700000000123}},
       R"({"kind":"chat","sent":false,"text":"hé \"quoted\"\n\u0001","atMs":1700000000123})"},
      {"call offer", Event{Call{CallOffer{1, "o", true}}},
       R"({"kind":"call","call":"offer","id":1,"sdp":"o","video":true})"},
      {"call end", Event{Call{CallEnd{4294967295u, CallEndReason::Hangup}}},
       R"({"kind":"call","call":"end","id":4294967295,"why":"hangup"})"},
      {"callIce", Event{Event::CallIce{servers, false}},
       R"({"kind":"callIce",)" + ice + R"(,"relayOnly":false})"},
      {"ended without summary", Event{Event::Ended{"nobody answered in time", std::nullopt}},
       R"({"kind":"ended","reason":"nobody answered in time","summary":null})"},
      {"ended with summary", Event{Event::Ended{"the viewer ended the session", Summary{"p1", 1, 2, 3, 4, 5, 6}}},
       R"({"kind":"ended","reason":"the viewer ended the session","summary":{"peer":"p1","startedMs":1,)"
       R"("endedMs":2,"bytes":3,"frames":4,"cpuMs":5,"peakMemory":6}})"},
  };
}

// The same three parts as EventCase, but for a whole Outgoing message including its top-level
// wrapper.
struct OutgoingCase {
  const char* name;
  Outgoing message;
  std::string written;
};

// Pairs a reply with the query id it answers, which every reply case needs.
inline Outgoing reply(std::uint64_t id, Reply r) { return Outgoing{Outgoing::Reply{id, std::move(r)}}; }

// The expected forms show the outer layer. An event sits under "Session" and other payloads sit
// under their own key. Variants without data, CrashesSent and Done, are written as a bare JSON
// string.
inline std::vector<OutgoingCase> outgoing_cases() {
  const std::string words = std::string(R"("words":)") + kWordsJson;
  // Offline presence with no id. It is shared by a top-level case and a reply case, so both must
  // write the same inner object.
  const Presence offline{std::nullopt, false, "waiting for the host service"};
  const std::string offline_json = R"({"id":null,"online":false,"reason":"waiting for the host service"})";
  // One intact pinned entry, while total is 3 and breaks is 2. The counts are written as given and
  // are not derived from the length of the entries list.
  Reading reading;
  reading.entries.push_back(Verified{true, Entry{5, "", entry::Pinned{"p1"}}});
  reading.total = 3;
  reading.breaks = 2;
  // A hosting phase with two chat lines, checking that the chat list keeps its order and each
  // line's sent flag.
  const Phase hosting{Phase::Hosting{
      "p1", kWords, Grants{false, true, false, true}, true,
      {ChatLine{true, "hi", 10}, ChatLine{false, "there", 11}}}};
  // Id 3 appears in two cases, so nothing here treats reply ids as unique; the last case uses the
  // largest uint64. A Report reply writes null when its optional is empty and the text otherwise.
  return {
      {"session", Outgoing{Event{Event::Link{true}}}, R"({"Session":{"kind":"link","up":true}})"},
      {"presence offline", Outgoing{offline}, R"({"Presence":)" + offline_json + "}"},
      {"presence online", Outgoing{Presence{"123456789", true, std::nullopt}},
       R"({"Presence":{"id":"123456789","online":true,"reason":null}})"},
      {"unattended", Outgoing{UnattendedStatus{true, false, std::nullopt}},
       R"({"Unattended":{"enabled":true,"askAnyway":false,"error":null}})"},
      {"unattended error", Outgoing{UnattendedStatus{false, true, "the record could not be saved"}},
       R"({"Unattended":{"enabled":false,"askAnyway":true,"error":"the record could not be saved"}})"},
      {"no pins", Outgoing{Pins{}}, R"({"Pins":[]})"},
      {"pins", Outgoing{Pins{{"111", "222"}}}, R"({"Pins":["111","222"]})"},
      {"settings", Outgoing{Settings{true, false}}, R"({"Settings":{"lockOnEnd":true,"reportCrashes":false}})"},
      {"crashes sent", Outgoing{Outgoing::CrashesSent{}}, R"("CrashesSent")"},
      {"reply presence", reply(0, Reply{offline}), R"({"Reply":{"id":0,"reply":{"Presence":)" + offline_json + "}}}"},
      {"reply idle snapshot", reply(1, Reply{Snapshot{Phase{Phase::Idle{}}}}),
       R"({"Reply":{"id":1,"reply":{"Snapshot":{"phase":{"kind":"idle"}}}}})"},
      {"reply incoming snapshot", reply(2, Reply{Snapshot{Phase{Phase::Incoming{"p1", "changed", kWords, true, 58}}}}),
       R"({"Reply":{"id":2,"reply":{"Snapshot":{"phase":{"kind":"incoming","peer":"p1","trust":"changed",)" +
           words + R"(,"unlocked":true,"secondsLeft":58}}}}})"},
      {"reply hosting snapshot", reply(3, Reply{Snapshot{hosting}}),
       R"({"Reply":{"id":3,"reply":{"Snapshot":{"phase":{"kind":"hosting","peer":"p1",)" + words +
           R"(,"input":false,"clipboard":true,"audio":false,"files":true,"up":true,"chat":[)"
           R"({"sent":true,"text":"hi","atMs":10},{"sent":false,"text":"there","atMs":11}]}}}}})"},
      {"reply hosting snapshot without chat",
       reply(4, Reply{Snapshot{Phase{Phase::Hosting{"p1", kWords, Grants{}, false, {}}}}}),
       R"({"Reply":{"id":4,"reply":{"Snapshot":{"phase":{"kind":"hosting","peer":"p1",)" + words +
           R"(,"input":false,"clipboard":false,"audio":false,"files":false,"up":false,"chat":[]}}}}})"},
      {"reply unattended", reply(5, Reply{UnattendedStatus{true, true, std::nullopt}}),
       R"({"Reply":{"id":5,"reply":{"Unattended":{"enabled":true,"askAnyway":true,"error":null}}}})"},
      {"reply identity",
       reply(6, Reply{AgentIdentity{std::string(64, 'a'), "C:\\ProgramData\\Zelk Remote",
                                    "C:\\ProgramData\\Zelk Remote\\zelk-remote.log", true}}),
       R"({"Reply":{"id":6,"reply":{"Identity":{"deviceKey":")" + std::string(64, 'a') +
           R"(","dataDir":"C:\\ProgramData\\Zelk Remote","logFile":"C:\\ProgramData\\Zelk Remote\\zelk-remote.log",)"
           R"("service":true}}}})"},
      {"reply no pins", reply(7, Reply{Pins{}}), R"({"Reply":{"id":7,"reply":{"Pins":[]}}})"},
      {"reply journal", reply(8, Reply{reading}),
       R"({"Reply":{"id":8,"reply":{"Journal":{"entries":[{"intact":true,"atMs":5,"prev":"","kind":"pinned",)"
       R"("peer":"p1"}],"total":3,"breaks":2}}}})"},
      {"reply empty journal", reply(9, Reply{Reading{}}),
       R"({"Reply":{"id":9,"reply":{"Journal":{"entries":[],"total":0,"breaks":0}}}})"},
      {"reply settings", reply(10, Reply{Settings{false, true}}),
       R"({"Reply":{"id":10,"reply":{"Settings":{"lockOnEnd":false,"reportCrashes":true}}}})"},
      {"reply report taken", reply(3, Reply{Reply::Report{std::nullopt}}),
       R"({"Reply":{"id":3,"reply":{"Report":null}}})"},
      {"reply report refused", reply(11, Reply{Reply::Report{"replaced by a newer report"}}),
       R"({"Reply":{"id":11,"reply":{"Report":"replaced by a newer report"}}})"},
      {"reply done", reply(12, Reply{Reply::Done{}}), R"({"Reply":{"id":12,"reply":"Done"}})"},
      {"reply largest id", reply(18446744073709551615u, Reply{Reply::Done{}}),
       R"({"Reply":{"id":18446744073709551615,"reply":"Done"}})"},
  };
}

// Random messages for the round trip: texts with escapes, non-ASCII and
// control characters, lists of every length up to a few.
class RandomMessages {
 public:
  // The seed fixes the whole sequence, so a failing round trip can be replayed. Every value is
  // built with braced initializers, whose elements C++ evaluates left to right, so the draws
  // happen in the same order on each compiler.
  explicit RandomMessages(std::uint32_t seed) : rng_(seed) {}

  // Picks one of seven message kinds with equal odds. The Reply branch draws its id from number()
  // before it draws the reply body.
  Outgoing next() {
    switch (pick(7)) {
      case 0: return Outgoing{event()};
      case 1: return Outgoing{presence()};
      case 2: return Outgoing{UnattendedStatus{flag(), flag(), maybe_text()}};
      case 3: return Outgoing{pins()};
      case 4: return Outgoing{Settings{flag(), flag()}};
      case 5: return Outgoing{Outgoing::CrashesSent{}};
      default: return Outgoing{Outgoing::Reply{number(), reply()}};
    }
  }

 private:
  // Uniform over 0 to n-1 inclusive. It needs n above zero, since n - 1 would wrap to the largest
  // size_t; each caller here passes at least 2.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool flag() { return pick(2) == 1; }
  // Favours edge values. One third of draws are small (0 to 2), one third are the largest or
  // second largest uint64, and one third are a raw generator output.
  std::uint64_t number() {
    switch (pick(3)) {
      case 0: return pick(3);
      case 1: return ~std::uint64_t{0} - pick(2);
      // std::mt19937 yields 32-bit values, so this branch never exceeds 4294967295; the 64-bit
      // extremes come only from the branch above.
      default: return rng_();
    }
  }
  // Zero to five pieces, each taken from sixteen fragments: quote, backslash, control bytes,
  // multi-byte characters and JSON punctuation. This way the empty string and the escape paths
  // turn up often.
  std::string text() {
    static const char* const pieces[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\t", "\x01", "\x7f",
                                         "é", "😀", "\xE2\x80\xA8", "/", "{", "]"};
    std::string out;
    for (std::size_t n = pick(6); n > 0; --n) out += pieces[pick(std::size(pieces))];
    return out;
  }
  // Empty half the time, so optional fields get both their null form and their text form.
  std::optional<std::string> maybe_text() {
    if (flag()) return std::nullopt;
    return text();
  }
  // Four random texts. The words need not be real words for a round trip.
  WordList words() { return {text(), text(), text(), text()}; }
  Grants grants() { return {flag(), flag(), flag(), flag()}; }
  ChatLine chat_line() { return {flag(), text(), number()}; }
  // Zero to two servers, each with zero to two URLs, so empty lists occur at both levels.
  std::vector<IceServerJson> servers() {
    std::vector<IceServerJson> out(pick(3));
    for (auto& s : out) {
      s.urls.resize(pick(3));
      for (auto& u : s.urls) u = text();
      s.username = text();
      s.credential = text();
    }
    return out;
  }
  Presence presence() { return {maybe_text(), flag(), maybe_text()}; }
  // Zero to three ids, each a random text.
  Pins pins() {
    Pins p;
    p.ids.resize(pick(4));
    for (auto& id : p.ids) id = text();
    return p;
  }
  // The id is drawn before the branch, so every call alternative uses one generator value for it.
  // The cast keeps the low 32 bits.
  Call call() {
    const auto id = static_cast<std::uint32_t>(rng_());
    switch (pick(4)) {
      case 0: return CallOffer{id, text(), flag()};
      case 1: return CallAnswer{id, text()};
      case 2: return CallMedia{id, flag(), flag()};
      // Reasons are drawn from the enumerator values 0 through 5.
      default: return CallEnd{id, static_cast<CallEndReason>(pick(6))};
    }
  }
  // Sixteen branches with equal odds. The default branch builds Ended and attaches a summary about
  // half the time.
  Event event() {
    switch (pick(16)) {
      case 0: return {Event::Requested{text()}};
      case 1: return {Event::Stage{text(), text()}};
      case 2: return {Event::Incoming{text(), text(), words()}};
      case 3: return {Event::Words{text(), text(), words()}};
      case 4: return {Event::Offer{text(), text(), servers(), flag(), words(), text()}};
      case 5: return {Event::Hosting{text(), words(), grants()}};
      case 6: return {Event::Password{text(), maybe_text()}};
      case 7: return {Event::Unlocked{text()}};
      case 8: return {Event::Link{flag()}};
      case 9: return {grants()};
      case 10: return {Event::Transfer{flag(), text(), number(), maybe_text()}};
      case 11: return {Event::Restart{text(), servers(), flag()}};
      case 12: return {chat_line()};
      case 13: return {call()};
      case 14: return {Event::CallIce{servers(), flag()}};
      default: {
        std::optional<Summary> summary;
        if (flag()) summary = Summary{text(), number(), number(), number(), number(), number(), number()};
        return {Event::Ended{text(), summary}};
      }
    }
  }
  // Three phases. The hosting phase gets zero to three chat lines, appended after its other fields
  // are drawn.
  Phase phase() {
    switch (pick(3)) {
      case 0: return {Phase::Idle{}};
      case 1: return {Phase::Incoming{text(), text(), words(), flag(), number()}};
      default: {
        Phase::Hosting h{text(), words(), grants(), flag(), {}};
        for (std::size_t n = pick(4); n > 0; --n) h.chat.push_back(chat_line());
        return {std::move(h)};
      }
    }
  }
  // Nine reply kinds. The journal case adds at most one entry and draws total and breaks
  // independently of it, as in the fixed sample where counts and entries disagree.
  Reply reply() {
    switch (pick(9)) {
      case 0: return {presence()};
      case 1: return {Snapshot{phase()}};
      case 2: return {UnattendedStatus{flag(), flag(), maybe_text()}};
      case 3: return {AgentIdentity{text(), text(), text(), flag()}};
      case 4: return {pins()};
      case 5: {
        Reading r;
        if (flag()) r.entries.push_back(Verified{flag(), Entry{number(), text(), entry::PinForgotten{text()}}});
        r.total = number();
        r.breaks = number();
        return {std::move(r)};
      }
      case 6: return {Settings{flag(), flag()}};
      case 7: return {Reply::Report{maybe_text()}};
      default: return {Reply::Done{}};
    }
  }

  // The only state. Each helper draws from it in call order, so reordering calls changes every
  // later message for a seed.
  std::mt19937 rng_;
};

}  // namespace zelk::session::samples
