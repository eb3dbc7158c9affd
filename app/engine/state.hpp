// The engine's session state: what request or session the host is in, with
// everything each step carries, and the records a hosted session shares with
// the tasks that run beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "files/report.hpp"
#include "files/xfer.hpp"
#include "host/encoder.hpp"
#include "identity/key.hpp"
#include "input/clipboard.hpp"
#include "input/thread.hpp"
#include "media/display.hpp"
#include "opaque/opaque.hpp"
#include "pipe/event.hpp"
#include "records/grants.hpp"
#include "records/ice_server.hpp"
#include "runtime/channel.hpp"
#include "signal/messages.hpp"
#include "system/win.hpp"
#include "transport/control.hpp"
#include "transport/peer.hpp"
#include "trust/pins.hpp"
#include "trust/unattended.hpp"

namespace zelk::session {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// What a hosted session shares with its input, clipboard, audio and files
// tasks: the input module's record.
using InputShared = host::InputShared;

// What the hosted-session task tells the engine, in the order it happened.
namespace note {
struct Link {
  bool up = false;
};
struct RelayWanted {};
struct ReplacementOffer {
  std::string sdp;
};
struct ControlReady {
  transport::webrtc::DataChannelHandle channel;
};
struct RestartRequested {};
struct TransferFinished {
  files::TransferReport report;
};
struct ChatReceived {
  std::string text;
};
struct CallReceived {
  Call call;
};
struct SessionOver {
  std::string reason;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  bool relayed = false;
};
}  // namespace note

using SessionNote = std::variant<note::Link, note::RelayWanted, note::ReplacementOffer, note::ControlReady,
                                 note::RestartRequested, note::TransferFinished, note::ChatReceived,
                                 note::CallReceived, note::SessionOver>;

// How a hosted session ended, as `finish_session` books it: the task's last
// note, or the engine's own reason with no totals.
using SessionEnd = note::SessionOver;

// The session states. Four carry a deadline, which the engine loop waits on.
namespace state {

struct Idle {};

// Viewer side: our request went out, the host has not accepted yet.
struct Requesting {
  std::string peer;
  std::string own_fingerprint;
  std::optional<std::string> host_fingerprint;  // from the host's session_seen
  std::optional<opaque::ClientLoginState> login;  // while an unattended login runs
  MonoTime deadline;
  std::optional<std::uint64_t> proving;  // the ticket of the password proof being hashed
};

// Viewer side: the host accepted and its identity checked out.
struct Verified {
  std::string peer;
  std::string own_fingerprint;
  signal::Attestation host_attestation;
  std::optional<std::vector<IceServerJson>> ice_servers;  // from the relay credentials
  std::optional<std::string> offer;
  pins::PinCheck pin_check = pins::PinCheck::Absent;
  MonoTime deadline;
};

// Viewer side: the host's offer went to the user interface.
struct Viewing {
  std::string peer;
  WallTime started;
  std::optional<std::string> pending_offer;  // a replacement offer from the host
  bool call_relay_asked = false;
  std::string host_fingerprint;  // attested at the accept; every later offer must carry it
};

// Host side: a viewer's request is shown to the local user.
struct Incoming {
  std::string peer;
  signal::Attestation attestation;
  identity::PublicKey key{};
  transport::webrtc::DtlsCertificate certificate;
  std::string host_fingerprint;  // of `certificate`, normalised
  bool unlocked = false;
  std::optional<unattended::PendingLogin> login;  // while an unattended login runs
  MonoTime deadline;
};

// Host side: accepted, waiting for the session to come up.
struct Accepted {
  std::string peer;
  signal::Attestation attestation;
  transport::webrtc::DtlsCertificate certificate;
  Grants grants;
  std::vector<media::DisplayOutput> monitors;  // listed when the offer was built
  std::vector<IceServerJson> ice_servers;
  std::optional<transport::webrtc::PeerLink> link;
  // Made from the accept on while the connection comes up, for the first
  // monitor; dropped with this state when the start fails or ends. Capture
  // still starts only once the connection is up.
  std::shared_ptr<host::PreparedEncoder> encoder;
  MonoTime deadline;
};

// Host side: a session runs.
struct Hosting {
  std::string peer;
  WordList words;
  std::shared_ptr<InputShared> input;
  bool up = false;
  bool relay_asked = false;       // relay credentials asked for the session
  bool call_relay_asked = false;  // relay credentials asked for a voice call
  transport::webrtc::DataChannelHandle control;
  std::stop_source clipboard_poll;
  runtime::Receiver<SessionNote> notes;
  runtime::BoundedSender<std::vector<IceServerJson>> relay_credentials;  // one slot, filled without waiting
  runtime::BoundedSender<std::string> answers;                          // one slot, filled without waiting
  runtime::BoundedSender<std::monostate> stop;
  files::OutgoingListHandle files;  // the pushes, shared with the files task
  WallTime started;
  system::win::ProcessUsage usage_at_start;
  std::deque<ChatLine> chat;  // oldest first, at most kMaxChatLines
};

}  // namespace state

using SessionState = std::variant<state::Idle, state::Requesting, state::Verified, state::Viewing,
                                  state::Incoming, state::Accepted, state::Hosting>;

// The names of the states, in index order, for logs and tests.
inline constexpr std::array<std::string_view, 7> kStateNames = {"Idle",     "Requesting", "Verified", "Viewing",
                                                                "Incoming", "Accepted",   "Hosting"};

// The deadline the current state waits for; none in Idle, Viewing and Hosting.
std::optional<MonoTime> state_deadline(const SessionState& state);

}  // namespace zelk::session
