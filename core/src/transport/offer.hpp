// The text side of the peer connection: what the host offers (codecs,
// feedback, header extensions), the corrections the offer text needs before it
// leaves, what the host reads back from the viewer's answer, and the ICE
// server list in the form the stack takes. Pure functions over text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/ice_server.hpp"
#include "transport/data_channel.hpp"
#include "transport/rtp.hpp"

namespace zelk::transport::webrtc {

// The header extensions the host offers, with the id each gets (the same id
// on every m-line, as bundling requires), in the order they are registered.
struct OfferedExtension {
  std::uint8_t id = 0;
  std::string_view uri;
  bool video = false;
  bool audio = false;
};
std::span<const OfferedExtension> offered_extensions();

inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// "sha-256 AB:CD:..." for a normalised SHA-256 fingerprint (64 hex digits).
std::string sdp_fingerprint_value(std::string_view normalized);

// One track as the stack names it in the offer, and the id the viewer is to see.
struct TrackRename {
  std::string stack_name;  // "webrtctransceiver3"
  std::string id;          // "screen-0"
};

// The offer text as it leaves the host: every "a=fingerprint:" line carries
// `fingerprint` (normalised SHA-256 of the certificate the connection
// presents), the stack's track names become the host's track ids, and each
// payload type's "a=rtcp-fb:" lines are put in the order the host registers
// feedback (goog-remb, nack, nack pli, transport-cc, then any other).
std::string rewrite_offer(std::string_view sdp, std::string_view fingerprint, std::span<const TrackRename> renames);

// What the host reads from one m-line of the answer.
struct AnswerMedia {
  std::string kind;                          // "video", "audio", "application"
  std::optional<std::uint8_t> payload_type;  // the first format; empty when rejected or none
  RtpExtensionIds extensions;                // the ids of the extensions the RTP writer fills in
};

// The answer's m-lines in order (they follow the offer's order).
std::vector<AnswerMedia> read_answer_media(std::string_view sdp);

// The ICE servers in the form webrtcbin takes: one STUN server
// ("stun://host:port", without the query) and any number of TURN servers
// ("turn://user:pass@host:port?query", user and password percent-escaped).
struct IceSettings {
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
  std::vector<std::string> unused_stun;  // further STUN URLs, which the stack cannot take
};

inline constexpr std::string_view kRelayWithoutTurn =
    "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available";

// Converts the broker's server list. Fails with `Webrtc` for a URL that is not
// a STUN or TURN URL, and with `kRelayWithoutTurn` when `relay_only` is set and
// no URL has the scheme turn or turns.
Result<IceSettings, TransportError> ice_settings(std::span<const session::IceServerJson> servers, bool relay_only);

// Everything but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_escape(std::string_view text);

}  // namespace zelk::transport::webrtc
