// Everything the engine tells the user interface: one `Outgoing` per message,
// the replies to queries, the session phase and the status records, with the
// writer of a pipe line and the settings file "settings.json", and the desktop
// side's readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "journal/journal.hpp"
#include "json/errors.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "pipe/event.hpp"
#include "records/grants.hpp"

namespace zelk::session {

// The broker connection's state and this PC's device ID.
struct Presence {
  std::optional<std::string> id;  // none while the engine has no device ID
  bool online = false;
  std::optional<std::string> reason;  // why the PC is offline, when known

  friend bool operator==(const Presence&, const Presence&) = default;
};

struct UnattendedStatus {
  bool enabled = false;
  bool ask_anyway = false;
  std::optional<std::string> error;  // the last unattended-access change's failure

  friend bool operator==(const UnattendedStatus&, const UnattendedStatus&) = default;
};

// The user's settings; also the content of "settings.json".
struct Settings {
  bool lock_on_end = false;
  bool report_crashes = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The answer to the Identity query.
struct AgentIdentity {
  std::string device_key;  // the public key, 64 lowercase hex digits
  std::string data_dir;
  std::string log_file;
  bool service = false;  // the hosting process runs as LocalSystem

  friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;
};

// The device IDs of the pinned peers.
struct Pins {
  std::vector<std::string> ids;

  friend bool operator==(const Pins&, const Pins&) = default;
};

// The engine's session phase as the user interface sees it; "kind" is the
// tag, lower case.
struct Phase {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Incoming {
    std::string peer;
    std::string trust;
    WordList words;
    bool unlocked = false;
    std::uint64_t seconds_left = 0;
    friend bool operator==(const Incoming&, const Incoming&) = default;
  };
  struct Hosting {
    std::string peer;
    WordList words;
    Grants grants;  // flat between words and up
    bool up = false;
    std::vector<ChatLine> chat;  // oldest first
    friend bool operator==(const Hosting&, const Hosting&) = default;
  };

  static constexpr std::array<std::string_view, 3> kKinds = {"idle", "incoming", "hosting"};

  std::variant<Idle, Incoming, Hosting> kind;

  friend bool operator==(const Phase&, const Phase&) = default;
};

struct Snapshot {
  Phase phase;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The answer to one query, nine variants in the order of `kVariants`.
struct Reply {
  struct Report {
    std::optional<std::string> refusal;  // none when the broker took the report
    friend bool operator==(const Report&, const Report&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };

  static constexpr std::array<std::string_view, 9> kVariants = {
      "Presence", "Snapshot", "Unattended", "Identity", "Pins", "Journal", "Settings", "Report", "Done"};

  std::variant<Presence, Snapshot, UnattendedStatus, AgentIdentity, Pins, Reading, Settings, Report,
               Done>
      value;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// One message from the engine to the user interface, seven variants in the
// order of `kVariants`. Owns all of its storage.
struct Outgoing {
  struct CrashesSent {
    friend bool operator==(const CrashesSent&, const CrashesSent&) = default;
  };
  // The answer to the query whose id it repeats.
  struct Reply {
    std::uint64_t id = 0;
    session::Reply reply;
    friend bool operator==(const Reply&, const Reply&) = default;
  };

  static constexpr std::array<std::string_view, 7> kVariants = {
      "Session", "Presence", "Unattended", "Pins", "Settings", "CrashesSent", "Reply"};

  std::variant<Event, Presence, UnattendedStatus, Pins, Settings, CrashesSent, Reply> value;

  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

// Appends the compact JSON text of `message` to `out`, without a line feed.
// The one failure is a text that is not valid UTF-8 (a fault of whoever
// built the message); `out` is then left as it was.
Result<void, json::Error> write_outgoing(const Outgoing& message, std::string& out);

// --- "settings.json" ---

inline constexpr std::string_view kSettingsFileName = "settings.json";

// A settings object, leniently: absent members read as false, a member
// given twice fails. The same rule serves the file and the pipe.
Result<Settings, json::Error> read_settings(const json::Value& value);

// The file's text: indented, two spaces a level, no final line feed.
std::string settings_file_text(const Settings& settings);
// The file's text read back: one object, absent members false, followed by
// nothing but white space.
Result<Settings, json::Error> parse_settings_file(std::string_view text);

// Reads the settings file at `path`. A missing file gives both settings
// false; one that cannot be read or does not parse fails with that error,
// which stops the engine from being built.
Result<Settings> load_settings(const std::filesystem::path& path);

// Writes the settings file at `path` whole: its folder is created when
// missing, the text goes to "<name>.json.tmp" beside it, which then replaces
// the file. On failure the file keeps its earlier content.
Result<void, OsError> store_settings(const std::filesystem::path& path, const Settings& settings);

}  // namespace zelk::session

// The desktop side's readers of the engine's output lines: one `Outgoing`
// per line, with every nested record, read as strictly as the engine reads
// requests. A line that fails anywhere fails whole.
namespace zelk::backend {

// The text of one line (terminator removed) read as exactly one `Outgoing`;
// only white space may follow the value.
Result<session::Outgoing, json::Error> read_outgoing_line(std::string_view line);
// One parsed `Outgoing` value.
Result<session::Outgoing, json::Error> parse_outgoing(const json::Value& value);

// Variant and kind names to their index, or "unknown variant".
Result<std::size_t, json::Error> outgoing_variant_of(std::string_view name, json::Position at = {});
Result<std::size_t, json::Error> reply_variant_of(std::string_view name, json::Position at = {});
Result<std::size_t, json::Error> phase_kind_of(std::string_view name, json::Position at = {});

Result<session::Presence, json::Error> parse_presence(const json::Value& value);
Result<session::UnattendedStatus, json::Error> parse_unattended_status(const json::Value& value);
// Lenient: absent members read as false.
Result<session::Settings, json::Error> parse_settings(const json::Value& value);
// The value of the member "reply" of a `Reply` line.
Result<session::Reply, json::Error> parse_reply(const json::Value& value);
// The phase of a snapshot; "kind" may stand anywhere in it.
Result<session::Phase, json::Error> parse_phase(const json::Value& value);

}  // namespace zelk::backend
