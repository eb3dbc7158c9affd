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

// What a burst held back is not left for a next occurrence that may never
// come: it is due once the interval is over, or flushed at the end.
TEST(Throttle, WhatABurstHeldBackIsDueAfterTheIntervalOrFlushedSoTheCountsAddUp) {
  struct Step {
    std::chrono::milliseconds after;  // since the previous step
    enum { Pass, Due, Flush } what;
    std::optional<std::uint64_t> line;
  };
  const Step steps[] = {
      {0ms, Step::Due, std::nullopt},  // nothing held
      {0ms, Step::Pass, 1},
      {0ms, Step::Pass, std::nullopt},
      {0ms, Step::Pass, std::nullopt},
      {999ms, Step::Due, std::nullopt},  // not yet
      {1ms, Step::Due, 2},               // the interval is over
      {0ms, Step::Due, std::nullopt},    // written already
      {0ms, Step::Pass, std::nullopt},   // within the interval of that line
      {10ms, Step::Flush, 1},            // the end: written whatever the time
      {0ms, Step::Flush, std::nullopt},
      {5000ms, Step::Pass, 1},
  };
  runtime::ManualClock clock;
  Throttle throttle(clock);
  int i = 0;
  for (const Step& step : steps) {
    clock.advance(step.after);
    const auto line = step.what == Step::Pass ? throttle.pass()
                      : step.what == Step::Due ? throttle.due()
                                               : throttle.flush();
    EXPECT_EQ(line, step.line) << "step " << i++;
  }
}

}  // namespace
}  // namespace zelk::log
