/*
 * Turns journal entries into single JSON lines and back, and checks the chain that links them. To
 * write, entry_line opens an object and has write_entry_members emit "atMs", "prev", the kind tag
 * and then the kind's own members through write_kind_members. To read, parse_entry hands the
 * object to read_entry, which takes "atMs" and "prev" and passes the remaining members to
 * read_kind. verify cuts text with journal_lines and feeds each line to ChainCheck, where each
 * line's SHA-256 becomes the "prev" the next line must carry. tail_of finds that same link for the
 * next line to be appended.
 */
#include "journal/journal.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/digest.hpp"
#include "base/variant.hpp"
#include "json/parse.hpp"

namespace zelk::session {
namespace {

// Position matters: each tag's index is the index of its alternative in EntryKind, which
// entry_kind_tag and the case numbers of read_kind both rely on.
constexpr std::array<std::string_view, 14> kKindTags = {
    "session_started", "grants_changed", "session_ended", "request_declined", "login_failed",
    "locked_out", "pinned", "key_changed", "pin_forgotten", "unattended_changed",
    "restart_requested", "file_sent", "file_received", "file_failed",
};
// Catches a count mismatch only; a reordering of tags or alternatives still compiles.
static_assert(kKindTags.size() == std::variant_size_v<EntryKind>);

// Indexed by SessionRole's value: Host (0) is "host", Viewer (1) is "viewer".
constexpr std::array<std::string_view, 2> kRoles = {"host", "viewer"};

// "host" or "viewer"; the externally tagged object form {"host":null} or
// {"host":{}} is taken as well.
Result<SessionRole, json::Error> read_role(const json::Value& v) {
  auto variant = json::read_variant(v, kRoles, "enum SessionRole");
  if (!variant) return std::unexpected(std::move(variant.error()));
  // When the variant is not a bare unit, an empty object payload is still accepted, so {"host":{}}
  // reads as Host; {"host":1} returns the unit error.
  if (auto unit = variant->unit(); !unit) {
    const json::Object* payload = variant->payload->as_object();
    if (!payload || !payload->empty()) return std::unexpected(std::move(unit.error()));
  }
  // The matched index becomes the enum value, so kRoles must keep the enum's order.
  return static_cast<SessionRole>(variant->index);
}

// The kinds whose only member is "peer".
template <class K>
Result<EntryKind, json::Error> read_peer_only(json::ObjectReader& r) {
  // Designated initializers run in declaration order, so members are read in the order written
  // here.
  K kind{.peer = r.required<std::string>("peer")};
  return r.finish(EntryKind(std::move(kind)));
}

// Shared by FileSent and FileReceived, whose members are the same peer, path and bytes.
template <class K>
Result<EntryKind, json::Error> read_file_kind(json::ObjectReader& r) {
  K kind{.peer = r.required<std::string>("peer"),
         .path = r.required<std::string>("path"),
         .bytes = r.required<std::uint64_t>("bytes")};
  return r.finish(EntryKind(std::move(kind)));
}

// The "kind" tag and that kind's members, from what the entry left over.
Result<EntryKind, json::Error> read_kind(json::Fields fields) {
  auto tagged = json::read_tagged(fields, "kind", kKindTags);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  json::ObjectReader r(std::move(tagged->fields));
  // Case numbers are positions in kKindTags; default handles index 13, "file_failed", the last
  // tag.
  switch (tagged->index) {
    case 0: {
      // "grants" is optional, so a missing member reads as no grants.
      entry::SessionStarted k{.peer = r.required<std::string>("peer"),
                              .role = r.required("role", read_role),
                              .grants = r.optional("grants", read_grants)};
      return r.finish(EntryKind(std::move(k)));
    }
    case 1: {
      entry::GrantsChanged k{.peer = r.required<std::string>("peer"),
                             .grants = r.required("grants", read_grants)};
      return r.finish(EntryKind(std::move(k)));
    }
    case 2: {
      entry::SessionEnded k{.peer = r.required<std::string>("peer"),
                            .role = r.required("role", read_role),
                            .reason = r.required<std::string>("reason"),
                            .duration_ms = r.required<std::uint64_t>("durationMs"),
                            .bytes = r.required<std::uint64_t>("bytes")};
      return r.finish(EntryKind(std::move(k)));
    }
    case 3: return read_peer_only<entry::RequestDeclined>(r);
    case 4: return read_peer_only<entry::LoginFailed>(r);
    case 5: return read_peer_only<entry::LockedOut>(r);
    case 6: return read_peer_only<entry::Pinned>(r);
    case 7: return read_peer_only<entry::KeyChanged>(r);
    case 8: return read_peer_only<entry::PinForgotten>(r);
    case 9: {
      // The only kind without a peer; a bool is copied, so no move is needed.
      entry::UnattendedChanged k{.enabled = r.required<bool>("enabled")};
      return r.finish(EntryKind(k));
    }
    case 10: return read_peer_only<entry::RestartRequested>(r);
    case 11: return read_file_kind<entry::FileSent>(r);
    case 12: return read_file_kind<entry::FileReceived>(r);
    default: {
      entry::FileFailed k{.peer = r.required<std::string>("peer"),
                          .path = r.required<std::string>("path"),
                          .reason = r.required<std::string>("reason")};
      return r.finish(EntryKind(std::move(k)));
    }
  }
}

// Overload resolution picks an exact-type lambda first; the constrained template takes kinds with
// both path and bytes (FileSent, FileReceived); the last template takes the kinds with only a
// peer.
void write_kind_members(const EntryKind& kind, json::Writer& out) {
  std::visit(
      Overloaded{
          [&](const entry::SessionStarted& k) {
            out.member("peer", k.peer);
            write_role_entry(k.role, out);
            if (k.grants) {
              write_grants_entry(*k.grants, out);
            } else {
              // An explicit null keeps the "grants" member present on every session_started line.
              out.key("grants").null();
            }
          },
          [&](const entry::GrantsChanged& k) {
            out.member("peer", k.peer);
            write_grants_entry(k.grants, out);
          },
          [&](const entry::SessionEnded& k) {
            out.member("peer", k.peer);
            write_role_entry(k.role, out);
            out.member("reason", k.reason);
            out.member("durationMs", k.duration_ms);
            out.member("bytes", k.bytes);
          },
          [&](const entry::UnattendedChanged& k) { out.member("enabled", k.enabled); },
          [&](const entry::FileFailed& k) {
            out.member("peer", k.peer);
            out.member("path", k.path);
            out.member("reason", k.reason);
          },
          [&]<class K>(const K& k)
            requires requires(const K& x) { x.path; x.bytes; }
          {
            out.member("peer", k.peer);
            out.member("path", k.path);
            out.member("bytes", k.bytes);
          },
          [&]<class K>(const K& k) { out.member("peer", k.peer); },
      },
      kind);
}

}  // namespace

std::string_view session_role_text(SessionRole role) { return kRoles[static_cast<std::size_t>(role)]; }

std::string_view entry_kind_tag(const EntryKind& kind) { return kKindTags[kind.index()]; }

std::string sha256_hex(std::string_view bytes) { return digest_hex(digest::sha256(bytes)); }

// Two digits per byte, high nibble first: 0xA7 gives "a7".
std::string digest_hex(const digest::Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  return hex;
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // A negative count, for a time before 1970, clamps to 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// --- Writers ---

void write_role_entry(SessionRole role, json::Writer& out) { out.member("role", session_role_text(role)); }

// The member order fixes the line's bytes, and those bytes are what the next line's "prev" hashes.
void write_entry_members(const Entry& entry, json::Writer& out) {
  out.member("atMs", entry.at_ms);
  out.member("prev", entry.prev);
  out.member("kind", entry_kind_tag(entry.kind));
  write_kind_members(entry.kind, out);
}

Result<std::string, json::Error> entry_line(const Entry& entry) {
  std::string line;
  line.reserve(128);
  json::Writer out(line);
  out.begin_object();
  write_entry_members(entry, out);
  out.end_object();
  // The writer reports its failure only here, after the whole object has been built.
  if (auto done = out.finish(); !done) return std::unexpected(std::move(done.error()));
  return line;
}

// "intact" sits flat beside the entry's members; read_verified takes it out and hands the rest to
// read_entry.
void write_verified(const Verified& verified, json::Writer& out) {
  out.begin_object();
  out.member("intact", verified.intact);
  write_entry_members(verified.entry, out);
  out.end_object();
}

void write_reading(const Reading& reading, json::Writer& out) {
  out.begin_object();
  out.key("entries").begin_array();
  for (const Verified& v : reading.entries) write_verified(v, out);
  out.end_array();
  out.member("total", reading.total);
  out.member("breaks", reading.breaks);
  out.end_object();
}

// --- Readers ---

Result<Entry, json::Error> parse_entry(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return std::unexpected(std::move(value.error()));
  // Any valid JSON that is not an object is rejected with a type error naming the struct.
  if (!value->as_object()) return std::unexpected(json::Error::invalid_type(*value, "struct Entry"));
  return read_entry(json::Fields::of(*value));
}

Result<Entry, json::Error> read_entry(json::Fields fields) {
  // "atMs" and "prev" are judged before the kind: their faults rank first.
  json::ObjectReader r(std::move(fields));
  Entry entry;
  entry.at_ms = r.required<std::uint64_t>("atMs");
  entry.prev = r.required<std::string>("prev");
  // The members that "atMs" and "prev" did not consume go to read_kind.
  entry.kind = r.flatten(read_kind);
  return r.finish(std::move(entry));
}

Result<Verified, json::Error> read_verified(const json::Value& value) {
  json::ObjectReader r(value, "struct Verified");
  Verified verified;
  verified.intact = r.required<bool>("intact");
  verified.entry = r.flatten(read_entry);
  return r.finish(std::move(verified));
}

Result<Reading, json::Error> read_reading(const json::Value& value) {
  json::ObjectReader r(value, "struct Reading");
  Reading reading;
  reading.entries = r.required("entries", json::list_of(read_verified));
  reading.total = r.required<std::uint64_t>("total");
  reading.breaks = r.required<std::uint64_t>("breaks");
  return r.finish(std::move(reading));
}

// --- The chain ---

std::vector<std::string_view> journal_lines(std::string_view text) {
  // A line ends at a line feed, a carriage return or both: a line cut or
  // edited on another system reads the same as ours.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // "\r\n" ends a line at the CR and leaves an empty piece before the LF, which the check below
    // drops: "a\r\nb" yields "a" and "b".
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    // With no line end left, the rest of the text is the last line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string tail_of(std::string_view text) {
  // From the end, so that a start does not hash or split the whole journal.
  const std::size_t last = text.find_last_not_of("\r\n");
  // Empty text, or text made only of line ends, has no line to link to.
  if (last == std::string_view::npos) return {};
  // Example "x\ny\n": last is 2, before is 1, start is 2, so the hash is of "y".
  const std::size_t before = text.find_last_of("\r\n", last);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  return sha256_hex(text.substr(start, last + 1 - start));
}

void ChainCheck::add(std::string_view line) {
  ++total_;
  if (auto entry = parse_entry(line)) {
    // expected_ starts empty, so the first line is intact only if its "prev" is "".
    const bool intact = entry->prev == expected_;
    if (!intact) ++breaks_;
    // A limit of 0 still counts every line but keeps none.
    if (limit_ > 0) {
      // The deque keeps at most limit_ entries, dropping the oldest to make room.
      if (newest_.size() == limit_) newest_.pop_front();
      newest_.push_back(Verified{.intact = intact, .entry = std::move(*entry)});
    }
  } else {
    // An unparsable line counts as a break and adds no entry.
    ++breaks_;
  }
  // Every non-empty line is a link, readable or not, hashed as stored.
  expected_ = sha256_hex(line);
}

// The caller supplies the hash because the line itself is never held.
void ChainCheck::add_unreadable(std::string hash) {
  ++total_;
  ++breaks_;
  expected_ = std::move(hash);
}

Reading ChainCheck::finish() && {
  // Reverse iterators turn the deque's oldest-first order into newest first, moving the entries
  // out; the rvalue qualifier allows this.
  Reading reading{.entries = {std::make_move_iterator(newest_.rbegin()), std::make_move_iterator(newest_.rend())},
                  .total = total_,
                  .breaks = breaks_};
  return reading;
}

Reading verify(std::string_view text, std::uint64_t limit) {
  ChainCheck check(limit);
  // journal_lines has already dropped empty lines, so each line added is a link in the chain.
  for (const std::string_view line : journal_lines(text)) check.add(line);
  return std::move(check).finish();
}

}  // namespace zelk::session
