/*
 * Checks the default broker endpoint and that the variable named by kBrokerUrlVariable, when set,
 * replaces it exactly as written. An unset or non-Unicode value falls back to the default.
 */
#include "signal/endpoint.hpp"

#include <gtest/gtest.h>

#include "system/scoped_env.hpp"

namespace zelk::signal::endpoint {
namespace {

TEST(BrokerEndpoint, DefaultIsTheSecureWebSocketPathOnTheDefaultHost) {
  EXPECT_EQ(default_broker_endpoint(), "wss://broker.zelk-remote.net/v1/ws");
}

TEST(BrokerEndpoint, TheVariableReplacesTheDefaultUnchanged) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // none: unset
    std::string endpoint;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "wss://broker.zelk-remote.net/v1/ws"},
      {"set", "ws://127.0.0.1:9000/v1/ws", "ws://127.0.0.1:9000/v1/ws"},
      {"empty is a value", "", ""},
      {"kept as written", " wss://other.example/ws/ ", " wss://other.example/ws/ "},
      {"not Unicode", std::string("wss://\xff\xfe/v1/ws"), "wss://broker.zelk-remote.net/v1/ws"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh ScopedEnv, so the variable is set or unset for that case alone.
    testing::ScopedEnv env;
    if (c.value) {
      env.set(std::string(kBrokerUrlVariable), *c.value);
    } else {
      env.unset(std::string(kBrokerUrlVariable));
    }
    // An empty value counts as set and becomes the endpoint.
    EXPECT_EQ(broker_endpoint(), c.endpoint) << c.name;
  }
}

}  // namespace
}  // namespace zelk::signal::endpoint
