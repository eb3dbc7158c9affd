// The search for a replacement of a hosted session's main connection: fresh
// relay credentials, a new connection, its offer through the engine and the
// viewer's answer, tried again until one connects or the window is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/error.hpp"
#include "engine/hosted.hpp"
#include "records/ice_server.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "transport/peer.hpp"

namespace zelk::session {

// The connection steps a replacement takes. The real ones build WebRTC
// connections; tests put their own in.
class LinkSteps {
 public:
  virtual ~LinkSteps() = default;
  virtual boost::asio::awaitable<Result<transport::webrtc::PeerLink, transport::webrtc::TransportError>> build(
      const std::vector<IceServerJson>& servers) = 0;
  virtual boost::asio::awaitable<Result<std::string, transport::webrtc::TransportError>> offer(
      transport::webrtc::PeerLink& link) = 0;
  virtual boost::asio::awaitable<Result<void, transport::webrtc::TransportError>> connect(
      transport::webrtc::PeerLink& link, std::string answer) = 0;
};

// The WebRTC steps for connections of one session: its epoch, its DTLS
// certificate, its local address and relay-only setting. Borrows them.
class WebrtcLinkSteps final : public LinkSteps {
 public:
  WebrtcLinkSteps(std::chrono::steady_clock::time_point epoch, const transport::webrtc::DtlsCertificate& certificate,
                  std::uint32_t screens, boost::asio::ip::address_v4 local_ip, bool relay_only,
                  runtime::Clock& clock)
      : epoch_(epoch),
        certificate_(certificate),
        screens_(screens),
        local_ip_(local_ip),
        relay_only_(relay_only),
        clock_(clock) {}

  boost::asio::awaitable<Result<transport::webrtc::PeerLink, transport::webrtc::TransportError>> build(
      const std::vector<IceServerJson>& servers) override;
  boost::asio::awaitable<Result<std::string, transport::webrtc::TransportError>> offer(
      transport::webrtc::PeerLink& link) override;
  boost::asio::awaitable<Result<void, transport::webrtc::TransportError>> connect(
      transport::webrtc::PeerLink& link, std::string answer) override;

 private:
  std::chrono::steady_clock::time_point epoch_;
  const transport::webrtc::DtlsCertificate& certificate_;
  std::uint32_t screens_;
  boost::asio::ip::address_v4 local_ip_;
  bool relay_only_;
  runtime::Clock& clock_;
};

// What the search works with, borrowed from the hosted-session task.
struct ReplacementPorts {
  runtime::Clock& clock;
  LinkSteps& steps;
  const runtime::BoundedSender<SessionNote>& notes;
  runtime::Receiver<std::vector<IceServerJson>>& relay_servers;
  runtime::Receiver<std::string>& answers;
  // The viewer's attested fingerprint, normalised: every answer must carry it.
  std::string_view viewer_fingerprint;
};

// Runs attempts (each: RelayWanted, credentials, build, offer, ReplacementOffer,
// answer, connect) until a new connection is up, which it returns, or the
// replacement has failed: the window is over, a connection cannot be built,
// or the window ended while connecting. An answer that does not carry the
// viewer's fingerprint is refused and the attempt waits on for another.
boost::asio::awaitable<std::optional<transport::webrtc::PeerLink>> find_replacement(ReplacementPorts ports);

}  // namespace zelk::session
