/*
 * Builds the engine record from the data folder, service flag, broker endpoint, channels, pool and
 * clock. Machine sealing is on only for a service on a platform that can seal. It also installs
 * the default address and host-name lookups, and keeps both ends of three internal channels.
 */
#include "engine/engine.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "trust/host.hpp"
#include "trust/seal.hpp"

#include <utility>

namespace zelk::session {

Engine::Engine(std::filesystem::path data_dir_in, bool service_in, std::string broker_endpoint_in,
               runtime::Receiver<Request> requests_in, runtime::Sender<Outgoing> outgoing_in,
               runtime::BlockingPool blocking_in, runtime::Clock& clock_in)
    : data_dir(std::move(data_dir_in)),
      service(service_in),
      seal_for_machine(service_in && seal::can_seal_for_machine()),
      broker_endpoint(std::move(broker_endpoint_in)),
      pins{data_dir / kPinsFileName, {}},
      journal(data_dir, clock_in),
      epoch(clock_in.now_mono()),
      clipboard(std::make_shared<clipboard::ClipboardShared>()),
      requests(std::move(requests_in)),
      outgoing(std::move(outgoing_in)),
      blocking(std::move(blocking_in)),
      clock(&clock_in),
      local_address([]() -> Result<boost::asio::ip::address_v4, std::string> {
        // A failure keeps only the error's text.
        auto found = host::local_ipv4();
        if (!found) return fail(found.error().text());
        return *found;
      }),
      resolve_host([](const std::string& host) -> Result<boost::asio::ip::address, std::string> {
        // A private io_context makes the lookup synchronous, so it blocks its caller.
        boost::asio::io_context io;
        boost::asio::ip::udp::resolver resolver(io);
        boost::system::error_code error;
        auto found = resolver.resolve(boost::asio::ip::udp::v4(), host, "", error);
        // An error's message is preferred; an empty success reports "no address".
        if (error || found.empty()) return fail(error ? error.message() : std::string("no address"));
        // Only the first IPv4 result is used.
        return found.begin()->endpoint().address();
      }) {
  auto registered_channel = runtime::unbounded_channel<Registered>();
  registered_sender = std::move(registered_channel.first);
  registered = std::move(registered_channel.second);
  auto proof_channel = runtime::unbounded_channel<ProofHashed>();
  proof_sender = std::move(proof_channel.first);
  proofs = std::move(proof_channel.second);
  // Keeping this sender open means the receiver never closes, so it is never ready.
  auto notes_channel = runtime::unbounded_channel<SessionNote>();
  quiet_notes_sender = std::move(notes_channel.first);
  quiet_notes = std::move(notes_channel.second);
}

}  // namespace zelk::session
