// The session journal's lines: one `Entry` per line, chained by the SHA-256
// of the line before it, and the `Reading` that checks that chain for the
// Journal query.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/grants.hpp"

namespace zelk::session {

// Which side this PC played in a session; written "host" or "viewer".
enum class SessionRole : std::uint8_t { Host, Viewer };

std::string_view session_role_text(SessionRole role);

// The kinds of a journal line, in their order of declaration (the index of
// each in `EntryKind`).
namespace entry {

struct SessionStarted {
  std::string peer;
  SessionRole role = SessionRole::Host;
  std::optional<Grants> grants;  // none when this PC was the viewer
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
struct GrantsChanged {
  std::string peer;
  Grants grants;
  friend bool operator==(const GrantsChanged&, const GrantsChanged&) = default;
};
struct SessionEnded {
  std::string peer;
  SessionRole role = SessionRole::Host;
  std::string reason;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
struct RequestDeclined {
  std::string peer;
  friend bool operator==(const RequestDeclined&, const RequestDeclined&) = default;
};
struct LoginFailed {
  std::string peer;
  friend bool operator==(const LoginFailed&, const LoginFailed&) = default;
};
struct LockedOut {
  std::string peer;
  friend bool operator==(const LockedOut&, const LockedOut&) = default;
};
struct Pinned {
  std::string peer;
  friend bool operator==(const Pinned&, const Pinned&) = default;
};
struct KeyChanged {
  std::string peer;
  friend bool operator==(const KeyChanged&, const KeyChanged&) = default;
};
struct PinForgotten {
  std::string peer;
  friend bool operator==(const PinForgotten&, const PinForgotten&) = default;
};
struct UnattendedChanged {
  bool enabled = false;
  friend bool operator==(const UnattendedChanged&, const UnattendedChanged&) = default;
};
struct RestartRequested {
  std::string peer;
  friend bool operator==(const RestartRequested&, const RestartRequested&) = default;
};
struct FileSent {
  std::string peer;
  std::string path;
  std::uint64_t bytes = 0;
  friend bool operator==(const FileSent&, const FileSent&) = default;
};
struct FileReceived {
  std::string peer;
  std::string path;
  std::uint64_t bytes = 0;
  friend bool operator==(const FileReceived&, const FileReceived&) = default;
};
struct FileFailed {
  std::string peer;
  std::string path;
  std::string reason;
  friend bool operator==(const FileFailed&, const FileFailed&) = default;
};

}  // namespace entry

// What one journal line records, with the kind's own members.
using EntryKind =
    std::variant<entry::SessionStarted, entry::GrantsChanged, entry::SessionEnded,
                 entry::RequestDeclined, entry::LoginFailed, entry::LockedOut, entry::Pinned,
                 entry::KeyChanged, entry::PinForgotten, entry::UnattendedChanged,
                 entry::RestartRequested, entry::FileSent, entry::FileReceived, entry::FileFailed>;

// The "kind" tag of a line: "session_started", "grants_changed", ...
std::string_view entry_kind_tag(const EntryKind& kind);

// One journal line.
struct Entry {
  std::uint64_t at_ms = 0;  // Unix milliseconds when the line was built
  std::string prev;         // the link: hash of the previous non-empty line, "" on the first
  EntryKind kind;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// One readable journal line after the chain test.
struct Verified {
  bool intact = false;  // its "prev" is the hash of the non-empty line before it
  Entry entry;

  friend bool operator==(const Verified&, const Verified&) = default;
};

// The answer to the Journal query: the newest readable lines, newest first,
// and two counts over the whole file.
struct Reading {
  std::vector<Verified> entries;
  std::uint64_t total = 0;   // non-empty lines
  std::uint64_t breaks = 0;  // unreadable lines plus readable ones that are not intact

  friend bool operator==(const Reading&, const Reading&) = default;
};

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits: the only hash of
// the chain.
std::string sha256_hex(std::string_view bytes);
// A digest as those 64 digits.
std::string digest_hex(const digest::Sha256& digest);

// Unix milliseconds of a wall-clock time; 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point at);

// --- Writers ---

// The member "role" of the object under construction.
void write_role_entry(SessionRole role, json::Writer& out);
// "atMs", "prev", "kind" and the kind's members into the object under
// construction (shared by the line and by `Verified`).
void write_entry_members(const Entry& entry, json::Writer& out);
// The line text of an entry, without its line feed. Fails only for a text
// member that is not valid UTF-8.
Result<std::string, json::Error> entry_line(const Entry& entry);

// {"intact":…,"atMs":…,"prev":…,"kind":…,…}
void write_verified(const Verified& verified, json::Writer& out);
// {"entries":[…],"total":…,"breaks":…}
void write_reading(const Reading& reading, json::Writer& out);

// --- Readers ---

// One journal line (without its terminator); a failure makes it unreadable.
Result<Entry, json::Error> parse_entry(std::string_view line);
// An entry from the members of an object ("intact" already taken out).
Result<Entry, json::Error> read_entry(json::Fields fields);
// One element of a Reading's "entries".
Result<Verified, json::Error> read_verified(const json::Value& value);
// The payload of the Journal reply.
Result<Reading, json::Error> read_reading(const json::Value& value);

// --- The chain ---

// Cuts journal text into its non-empty lines. A line feed, a carriage return
// or the two together end a line alike (none of them is ever part of a line
// this program writes); a last piece without a line end is a line too.
std::vector<std::string_view> journal_lines(std::string_view text);

// The link the next appended line carries: the hash of the last non-empty
// line, or "" when there is none.
std::string tail_of(std::string_view text);

// The chain test of a journal fed one non-empty line at a time, oldest
// first, so that a file can be checked in pieces; it keeps only the newest
// `limit` readable lines. Owned by one reader.
class ChainCheck {
 public:
  explicit ChainCheck(std::uint64_t limit) : limit_(limit) {}

  // One line as stored, without its terminator.
  void add(std::string_view line);
  // A line too long to hold, known by its hash alone: unreadable.
  void add_unreadable(std::string hash);
  // Newest first.
  Reading finish() &&;

 private:
  std::uint64_t limit_;
  std::string expected_;  // the first line links to nothing
  std::deque<Verified> newest_;
  std::uint64_t total_ = 0;
  std::uint64_t breaks_ = 0;
};

// Checks the chain over the whole journal text and keeps the newest `limit`
// readable lines. Lines are hashed as stored, whatever their bytes, so a line
// that is not UTF-8 is just one more unreadable line.
Reading verify(std::string_view text, std::uint64_t limit);

}  // namespace zelk::session
