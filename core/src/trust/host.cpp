/*
 * Finds the local IPv4 address the system would use to reach a given address: a UDP socket is
 * opened, bound, connected to the probe and asked for its local endpoint, and the first socket
 * error on that path becomes the OsError returned.
 */
#include "trust/host.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace zelk::host {

namespace {

OsError os_error(const boost::system::error_code& ec) { return OsError{ec.value(), ec.message()}; }

}  // namespace

Result<boost::asio::ip::address_v4, OsError> local_ipv4(boost::asio::ip::address_v4 probe, std::uint16_t port) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::udp::socket socket(io);  // closed on every path by its destructor
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (ec) return fail(os_error(ec));
  // Port 0 lets the system choose any free port.
  socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return fail(os_error(ec));
  socket.connect(ip::udp::endpoint(probe, port), ec);
  if (ec) return fail(os_error(ec));
  // Only after the connect does the local endpoint hold the source address of the chosen route.
  const ip::udp::endpoint local = socket.local_endpoint(ec);
  if (ec) return fail(os_error(ec));
  return local.address().to_v4();
}

}  // namespace zelk::host
