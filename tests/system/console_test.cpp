#include "system/console.hpp"

#include <gtest/gtest.h>

namespace zelk::system::console {
namespace {

TEST(ConsoleUser, ActiveUidOfASeatFile) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {"# This is private data. Do not parse.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2\n", 1000},
      {"ACTIVE_UID=0", 0u},
      {"IS_SEAT0=1\nCAN_GRAPHICAL=1\n", std::nullopt},  // nobody signed in
      {"ACTIVE_UID=\n", std::nullopt},
      {"ACTIVE_UID=-1\n", std::nullopt},
      {"ACTIVE_UID=10x\n", std::nullopt},
      {"ACTIVE_UID=99999999999\n", std::nullopt},
      {"X_ACTIVE_UID=5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_active_uid(c.text), c.uid) << c.text;
}

}  // namespace
}  // namespace zelk::system::console
