// The session engine: the one record that holds everything the host knows
// between and during sessions, built once from the data folder, the broker
// endpoint and its two channels, then run as one task that alone owns it.
//
// Other parts reach it only through the request channel and hear from it only
// through the outgoing channel; it drives the broker client through a command
// queue and hears from it through an event channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "engine/device_id.hpp"
#include "engine/state.hpp"
#include "files/fs_win.hpp"
#include "identity/key.hpp"
#include "journal/journal_file.hpp"
#include "pipe/outgoing.hpp"
#include "pipe/request.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "signal/ws.hpp"
#include "trust/lockout.hpp"
#include "trust/pins.hpp"
#include "trust/unattended.hpp"

namespace zelk::session {

inline constexpr std::string_view kEngineTarget = "zelk_remote_app::session";

inline constexpr std::string_view kIdentityFileName = "identity.bin";
inline constexpr std::string_view kPinsFileName = "pins.json";
inline constexpr std::string_view kUnattendedFileName = "unattended.bin";
inline constexpr std::string_view kLogFileName = "zelk-remote.log";

// The newest chat lines a hosted session keeps.
inline constexpr std::size_t kMaxChatLines = 200;
// A chat line keeps at most this many characters.
inline constexpr std::size_t kMaxChatChars = 2000;
// How long a hosted session is given to report its totals when asked to stop.
inline constexpr std::chrono::seconds kSessionStopGrace{3};

// Reasons the engine itself gives for ending a step.
// How long a viewer waits for the host's answer, a host for the local user.
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr std::chrono::seconds kIncomingTimeout{58};
// How long an accepted request may take to become a session.
inline constexpr std::chrono::seconds kAcceptedTimeout{30};

namespace reason {
inline constexpr std::string_view kNoAnswerFromPc = "that PC did not answer";
inline constexpr std::string_view kNobodyAnswered = "nobody answered in time";
inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kLostServer = "lost the connection to the server";
inline constexpr std::string_view kSessionEnded = "the session ended";
inline constexpr std::string_view kAlreadyInSession = "this PC is already in a session";
inline constexpr std::string_view kReportReplaced = "replaced by a newer report";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kHostNotVerified = "the host's identity could not be verified";
inline constexpr std::string_view kHostKeyChanged = "the host's key changed since you last connected";
inline constexpr std::string_view kHostMismatch = "the host's session did not match its identity";
inline constexpr std::string_view kViewerMismatch = "the viewer's session did not match its identity";
inline constexpr std::string_view kIdTooLong = "that ID is too long";
}  // namespace reason

// A password hashed on the blocking pool, back on the engine task. `ticket`
// names the step it belongs to; a result whose step is no longer current is
// dropped, and its record wiped with it.
struct Registered {
  std::uint64_t ticket = 0;
  Result<unattended::Unattended, unattended::LoginError> record;
};

// The viewer's password proof, hashed on the blocking pool, back on the
// engine task. Applied only while the request whose `proving` ticket it names
// is current; otherwise dropped (the finish message goes with it).
struct ProofHashed {
  std::uint64_t ticket = 0;
  Result<opaque::Ke3, unattended::LoginError> finish;
};

// Where a password hash stands, for EngineOptions::hash_gate.
enum class HashStep { Starting, Sent };

// What a start may change; tests drive the engine's deadlines with a manual
// clock while the broker client keeps the real one.
struct EngineOptions {
  runtime::Clock* clock = nullptr;  // the engine's; the process's real clock when null
  // The address a hosted session's connections bind to; the route's own when
  // empty (machines without a default route pass loopback).
  std::function<Result<boost::asio::ip::address_v4, std::string>()> local_address;
  // Looks up a relay server's host name; the system's resolver when empty.
  // Runs on the blocking pool and may block.
  std::function<Result<boost::asio::ip::address, std::string>(const std::string& host)> resolve_host;
  // Called on the blocking pool as a password hash starts and once its
  // result is on its way to the engine; tests hold the hash there.
  std::function<void(HashStep)> hash_gate;
};

// How long a relay server's host name may take to resolve, within the
// accepted request's own deadline.
inline constexpr std::chrono::seconds kRelayLookupLimit{5};

// The engine state. Built by `start_engine`, then owned by the task that runs
// `run_engine`; nothing else touches it. Shared values (the device key, the
// clipboard record, a hosted session's shared records) have their own locks.
struct Engine {
  Engine(std::filesystem::path data_dir, bool service, std::string broker_endpoint,
         runtime::Receiver<Request> requests, runtime::Sender<Outgoing> outgoing, runtime::BlockingPool blocking,
         runtime::Clock& clock);
  Engine(Engine&&) noexcept = default;

  std::filesystem::path data_dir;
  bool service = false;  // hosted by the agent
  // Stores are sealed for the machine when the agent hosts the engine and the
  // process may seal so; otherwise for the account that runs it.
  bool seal_for_machine = false;
  std::string broker_endpoint;

  std::shared_ptr<const identity::DeviceKey> device_key;
  pins::PinStore pins;
  std::optional<unattended::Unattended> unattended;
  Journal journal;  // "sessions.log" and the link the next line carries
  Settings settings;
  lockout::LoginLockout lockout;
  Presence presence;
  std::optional<std::uint64_t> pending_report;  // the Report query awaiting the broker
  SessionState state = state::Idle{};
  MonoTime epoch;
  std::shared_ptr<clipboard::ClipboardShared> clipboard;  // shared by the poll and the writes

  runtime::Receiver<Request> requests;
  runtime::Sender<Outgoing> outgoing;
  signal::ws::CommandSender to_broker;
  runtime::Receiver<signal::ws::BrokerEvent> broker_events;

  runtime::BlockingPool blocking;  // the runtime's pool for disk, network and hashing jobs
  runtime::Clock* clock;

  // Passwords hashed on the blocking pool come back here.
  runtime::Sender<Registered> registered_sender;
  runtime::Receiver<Registered> registered;
  std::uint64_t next_ticket = 1;
  std::optional<std::uint64_t> registering;  // the set-up whose hash is under way
  // An AskAnyway that came while that hash ran: being later, it wins.
  std::optional<bool> ask_anyway_later;
  // The viewer's password proofs come back here; tickets share the counter.
  runtime::Sender<ProofHashed> proof_sender;
  runtime::Receiver<ProofHashed> proofs;

  // The address hosted sessions bind to (see EngineOptions).
  std::function<Result<boost::asio::ip::address_v4, std::string>()> local_address;
  // The relay servers' host names are looked up with this (see EngineOptions).
  std::function<Result<boost::asio::ip::address, std::string>(const std::string& host)> resolve_host;
  // Whose files a hosted session's viewer works on: the user at the console.
  files::RootsSource files_roots = files::RootsSource::platform();
  // Around each password hash (see EngineOptions); may be empty.
  std::function<void(HashStep)> hash_gate;

  // Stands in for the note receiver while no session runs: never ready.
  runtime::Sender<SessionNote> quiet_notes_sender;
  runtime::Receiver<SessionNote> quiet_notes;

  std::filesystem::path unattended_path() const { return data_dir / kUnattendedFileName; }
};

// Builds the engine: the device key (made and stored when missing), the pins,
// the unattended record (a damaged one turns unattended access off with a
// warning), the broker client task spawned on the current executor, the
// journal's tail, the settings; then sends the Unattended status and the Pins,
// in that order, and starts the crash-report sender when reports are on.
// `blocking` is the runtime's pool for blocking jobs. Must run on the runtime.
boost::asio::awaitable<Result<Engine>> start_engine(std::filesystem::path data_dir, bool service,
                                                    std::string broker_endpoint,
                                                    runtime::Receiver<Request> requests,
                                                    runtime::Sender<Outgoing> outgoing,
                                                    runtime::BlockingPool blocking, EngineOptions options = {});

// The engine loop: one input at a time (broker events, requests, the current
// deadline, session notes and finished hashes, taken fairly), each handled to
// its end. Returns when the request channel or the broker event channel
// closes; the engine is dropped with it.
boost::asio::awaitable<void> run_engine(Engine engine);

// --- Pieces of the loop, each on the engine task ---

// Starts one run of the crash-report upload on the blocking pool with the
// engine's data folder and a copy of its output sender; does not wait for it.
void spawn_crash_sender(const Engine& engine);

// Puts a copy of the event on the outgoing channel; a closed channel drops it.
void emit_event(const Engine& engine, const Event& event);
void emit_stage(const Engine& engine, std::string label, std::string detail);
void send_outgoing(const Engine& engine, Outgoing message);
void send_to_broker(const Engine& engine, signal::ToBroker message);
void emit_unattended_status(const Engine& engine, std::optional<std::string> error);
void emit_pins(const Engine& engine);
// The pinned peer IDs, in key order.
Pins pinned_ids(const Engine& engine);
UnattendedStatus unattended_status(const Engine& engine);

// The chat-text rule: white space trimmed at both ends, at most the first
// kMaxChatChars characters, the end trimmed again; empty is no chat line.
std::string clean_chat_text(std::string_view text);
// Only while hosting: keeps the line (the newest kMaxChatLines) and emits it.
void record_chat_line(Engine& engine, bool sent, std::string text);

// A broker message (not the registration status).
boost::asio::awaitable<void> handle_broker_event(Engine& engine, signal::FromBroker message);

// Host side of the broker messages that carry an accepted request to Hosting
// and, while a session runs, feed the hosted-session task.
boost::asio::awaitable<void> host_turn_credentials(Engine& engine, signal::from_broker::TurnCredentials message);
boost::asio::awaitable<void> host_answer(Engine& engine, signal::from_broker::Answer message);

// --- Consent on the host ---

// A viewer's session request: busy, checked, introduced, gated by the
// unattended lockout, then shown to the local user for kIncomingTimeout.
void receive_session_request(Engine& engine, signal::from_broker::SessionRequest request);
// The local user's decision, or a proven password's. Only an Incoming request
// is decided; in any other state nothing changes.
void accept_request(Engine& engine, bool accept, const Grants& grants);
// Pins the peer's key (also when it matched) and journals what changed.
void store_pin(Engine& engine, const std::string& peer, const identity::PublicKey& key, pins::PinCheck check);
// Relay-only ICE when ZELK_ICE_POLICY is exactly "relay" (and valid
// Unicode); read afresh each time it is needed.
bool relay_only_from_env();

// The viewer withdrew its request.
boost::asio::awaitable<void> withdraw_request(Engine& engine, signal::from_broker::Cancel cancel);

// --- The unattended login on the host ---

// A stage of the viewer's password proof for the Incoming request.
void host_auth(Engine& engine, signal::from_broker::Auth auth);
// A lock's time left in whole seconds, as the viewer is told it.
std::uint64_t lock_seconds(lockout::Duration left);
// Tells the viewer and the local user that `peer` is locked out; ends the request.
void report_lockout(Engine& engine, const std::string& peer);

// --- The viewer's road ---

void connect(Engine& engine, command::Connect connect);
void unlock(Engine& engine, SecretBuffer password);
boost::asio::awaitable<void> apply_proof(Engine& engine, ProofHashed proof);
boost::asio::awaitable<void> host_seen(Engine& engine, signal::from_broker::SessionSeen seen);
boost::asio::awaitable<void> host_decided(Engine& engine, signal::from_broker::SessionAnswer answer);
void viewer_auth(Engine& engine, signal::from_broker::Auth auth);
boost::asio::awaitable<void> host_offer(Engine& engine, signal::from_broker::Offer offer);
boost::asio::awaitable<void> viewer_turn_credentials(Engine& engine, signal::from_broker::TurnCredentials message);
// True when both are given and differ once normalised.
bool fingerprints_differ(const std::optional<std::string>& expected, std::string_view fingerprint);

// The four words of a pair of fingerprints, as events carry them.
WordList words_for(std::string_view viewer_fingerprint, std::string_view host_fingerprint);
// A command from the user interface.
boost::asio::awaitable<void> handle_command(Engine& engine, Command command);
// A note of the hosted-session task.
boost::asio::awaitable<void> handle_note(Engine& engine, SessionNote note);

// Host side of the broker messages that carry an accepted request to Hosting
// and, while a session runs, feed the hosted-session task.
boost::asio::awaitable<void> host_turn_credentials(Engine& engine, signal::from_broker::TurnCredentials message);
boost::asio::awaitable<void> host_answer(Engine& engine, signal::from_broker::Answer message);

// Starts the clipboard poll of the session's current control channel,
// stopped with `hosting.clipboard_poll`.
void start_clipboard_poll(Engine& engine, state::Hosting& hosting, const boost::asio::any_io_executor& executor);

// Builds the host's offer once an accepted request has its relay servers;
// does nothing before that or once built.
boost::asio::awaitable<void> negotiate_media(Engine& engine);

// Ends whatever step the state is in with `reason`; the state is Idle after.
boost::asio::awaitable<void> close_request(Engine& engine, std::string reason);
// The same for an end that comes from elsewhere (the broker, a refused
// offer): a viewing client, which close_request leaves to its own Closed, is
// told with Event ended too.
boost::asio::awaitable<void> end_step(Engine& engine, std::string reason);
// Books the end of a hosted session; any other state is just dropped.
void finish_session(Engine& engine, std::optional<SessionEnd> end);

// Unattended access set-up.
void set_unattended(Engine& engine, SecretBuffer password, bool ask_anyway);
void apply_registration(Engine& engine, Registered registered);
void set_ask_anyway(Engine& engine, bool value);
void clear_unattended(Engine& engine);

// Answers one query with at most one Reply now (Report answers later).
void answer_query(Engine& engine, std::uint64_t id, Query query);

// Writes "settings.json" and always sends the Settings in memory.
void save_settings(Engine& engine);

// Appends one journal line; a failure is logged, never returned.
void append_journal(Engine& engine, EntryKind kind);

}  // namespace zelk::session
