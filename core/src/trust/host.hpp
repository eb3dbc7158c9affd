// The host's place on the network.
#pragma once

#include <cstdint>

#include <boost/asio/ip/address_v4.hpp>

#include "base/error.hpp"

namespace zelk::host {

// A public DNS resolver: any globally routed address would do, since no
// packet is ever sent to it.
inline constexpr std::uint32_t kRouteProbeAddress = 0x08080808;  // 8.8.8.8
inline constexpr std::uint16_t kRouteProbePort = 53;

// The local IPv4 address through which this PC reaches `probe` (by default
// the internet): the address the system picks for a UDP socket connected
// there. Connecting a UDP socket sends nothing. Fails with the system's socket
// error, such as a missing route. Tests on machines without a default route
// pass a loopback probe.
Result<boost::asio::ip::address_v4, OsError> local_ipv4(
    boost::asio::ip::address_v4 probe = boost::asio::ip::address_v4(kRouteProbeAddress),
    std::uint16_t port = kRouteProbePort);

}  // namespace zelk::host
