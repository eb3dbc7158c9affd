/*
 * Checks how a seat file's ACTIVE_UID and ACTIVE keys are parsed into numbers and, on Linux, how a
 * test can set what active_console_session reports.
 */
#include "system/console.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef __linux__
#include "system/console_linux.hpp"
#endif

namespace zelk::system::console {
namespace {

TEST(ConsoleUser, ActiveUidOfASeatFile) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> uid;
  };
  // A value counts only as an unsigned decimal that fits in 32 bits under the exact key, so a
  // minus sign, trailing letters, 99999999999, an empty value or a prefixed key all give nothing;
  // comment lines and other keys are skipped.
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

TEST(ConsoleSession, ActiveSessionOfASeatFile) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> session;
  };
  // Only a numeric session name such as 7 gives a number, and the second row shows that a last
  // line without a newline is still read.
  const Case cases[] = {
      {"IS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=2 c1\n", 2u},
      {"ACTIVE_UID=1000\nACTIVE=7", 7u},
      {"ACTIVE=c1\nACTIVE_UID=120\n", std::nullopt},  // a session without a number
      {"IS_SEAT0=1\n", std::nullopt},                 // nobody at the console
      {"ACTIVE=\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_active_session(c.text), c.session) << c.text;
}

#ifdef __linux__
TEST(ConsoleSession, ATestCanSwitchTheSession) {
  {
    // While console lives, active_console_session reports 5, and set can change that, even to no
    // session.
    ScopedConsoleSession console(5);
    EXPECT_EQ(active_console_session(), 5u);
    console.set(std::nullopt);
    EXPECT_EQ(active_console_session(), std::nullopt);
  }
  // Without logind the stand-in has one session.
  if (!std::filesystem::exists("/run/systemd/seats/seat0")) {
    EXPECT_EQ(active_console_session(), 1u);
  }
}
#endif

}  // namespace
}  // namespace zelk::system::console
