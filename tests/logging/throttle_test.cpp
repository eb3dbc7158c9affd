#include "logging/throttle.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zelk::log {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, WritesAtMostOneLineAnIntervalEachCountingWhatItStandsFor) {
  struct Step {
    std::chrono::milliseconds after;  // since the previous occurrence
    std::optional<std::uint64_t> line;
  };
  const Step steps[] = {
      {0ms, 1},             // the first at once
      {0ms, std::nullopt},  // held back
      {400ms, std::nullopt},
      {599ms, std::nullopt},
      {1ms, 4},             // a whole interval after the last line: it and the three held back
      {5000ms, 1},          // after a quiet spell, at once again
      {999ms, std::nullopt},
      {1ms, 2},
  };
  runtime::ManualClock clock;
  Throttle throttle(clock);
  int i = 0;
  for (const Step& step : steps) {
    clock.advance(step.after);
    EXPECT_EQ(throttle.pass(), step.line) << "step " << i++;
  }
}

}  // namespace
}  // namespace zelk::log
