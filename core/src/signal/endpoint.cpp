#include "signal/endpoint.hpp"

#include <fmt/format.h>

#include "system/env.hpp"

namespace zelk::signal::endpoint {

std::string default_broker_endpoint() { return fmt::format("wss://{}/v1/ws", kDefaultBrokerHost); }

std::string broker_endpoint_from(const std::optional<std::string>& override_value) {
  if (override_value) return *override_value;
  return default_broker_endpoint();
}

// A value that is not valid Unicode cannot name a host; the default serves then.
std::string broker_endpoint() { return broker_endpoint_from(system::env::var_unicode(kBrokerUrlVariable)); }

}  // namespace zelk::signal::endpoint
