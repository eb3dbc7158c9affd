#include "trust/host.hpp"

#include <gtest/gtest.h>

namespace zelk::host {
namespace {

TEST(HostLocalIpv4, IsTheAddressTheSystemPicksTowardsTheProbe) {
  auto local = local_ipv4(boost::asio::ip::address_v4::loopback());
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(*local, boost::asio::ip::address_v4::loopback());
}

TEST(HostLocalIpv4, NoRouteIsTheSystemsError) {
  // A UDP socket may not be connected to the broadcast address without asking.
  auto local = local_ipv4(boost::asio::ip::address_v4::broadcast());
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().code, 0);
  EXPECT_NE(local.error().text().find(" (os error "), std::string::npos) << local.error().text();
}

}  // namespace
}  // namespace zelk::host
