// Where the broker is: the one default endpoint and the environment override.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::signal::endpoint {

// The broker host this build talks to by default. This is the one setting to
// change when the broker moves.
inline constexpr std::string_view kDefaultBrokerHost = "broker.zelk-remote.net";

// The variable that replaces the default endpoint.
inline constexpr std::string_view kBrokerUrlVariable = "ZELK_BROKER_URL";

// "wss://" + the default host + "/v1/ws".
std::string default_broker_endpoint();

// The override when given (any text, the empty one included, used
// unchanged), else the default endpoint.
std::string broker_endpoint_from(const std::optional<std::string>& override_value);

// ZELK_BROKER_URL when it exists and holds valid Unicode, else the default.
std::string broker_endpoint();

}  // namespace zelk::signal::endpoint
