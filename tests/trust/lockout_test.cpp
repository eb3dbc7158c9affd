#include "trust/lockout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/clock.hpp"

namespace zelk::lockout {
namespace {

using namespace std::chrono_literals;

class LockoutTimeline : public ::testing::Test {
 protected:
  bool fail(std::string_view id) { return record_failure(lockout_, id, clock_.now_mono()); }
  std::optional<Duration> remaining(std::string_view id) {
    return lock_remaining(lockout_, id, clock_.now_mono());
  }
  std::size_t failures_of(const std::string& id) const {
    const auto it = lockout_.failures_by_id.find(id);
    return it == lockout_.failures_by_id.end() ? 0 : it->second.size();
  }

  runtime::ManualClock clock_;
  LoginLockout lockout_;
};

TEST_F(LockoutTimeline, FifthFailureWithinAMinuteLocksTheId) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(fail("111222333")) << "failure " << i + 1;
    clock_.advance(10s);
  }
  EXPECT_TRUE(fail("111222333"));
  EXPECT_EQ(remaining("111222333"), std::optional<Duration>(1800s));
  clock_.advance(100s);
  EXPECT_EQ(remaining("111222333"), std::optional<Duration>(1700s));
  EXPECT_EQ(remaining("444555666"), std::nullopt);
}

TEST_F(LockoutTimeline, LockRunsOutAfterExactlyThirtyMinutes) {
  for (int i = 0; i < 5; ++i) fail("111222333");
  clock_.advance(1799s);
  EXPECT_EQ(remaining("111222333"), std::optional<Duration>(1s));
  clock_.advance(1s);
  EXPECT_EQ(remaining("111222333"), std::nullopt);
  EXPECT_FALSE(lockout_.lock_until_by_id.contains("111222333"));
  EXPECT_FALSE(fail("111222333"));
  EXPECT_EQ(failures_of("111222333"), 1u) << "the next failure counts as the first";
}

TEST_F(LockoutTimeline, FailureWhileLockedRenewsTheLock) {
  for (int i = 0; i < 5; ++i) fail("111222333");
  clock_.advance(600s);
  EXPECT_TRUE(fail("111222333"));
  EXPECT_EQ(remaining("111222333"), std::optional<Duration>(1800s));
}

TEST_F(LockoutTimeline, SuccessfulLoginClearsTheIdButNotTheGlobalList) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fail("111222333"));
  clear_failures(lockout_, "111222333");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fail("111222333"));
  EXPECT_EQ(remaining("111222333"), std::nullopt);
  EXPECT_EQ(lockout_.global_failures.size(), 8u);
}

TEST_F(LockoutTimeline, ClearingLiftsALock) {
  for (int i = 0; i < 5; ++i) fail("111222333");
  clear_failures(lockout_, "111222333");
  EXPECT_EQ(remaining("111222333"), std::nullopt);
  EXPECT_EQ(failures_of("111222333"), 0u);
  EXPECT_EQ(lockout_.global_failures.size(), 5u);
  clear_failures(lockout_, "never-seen");  // nothing to clear is fine
}

struct SpacingCase {
  const char* what;
  std::chrono::seconds gap;
  bool fifth_locks;
};

class Spacing : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(Spacing, EarlierFailuresCountWhileTheLatestIsRecent) {
  runtime::ManualClock clock;
  LoginLockout lockout;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(record_failure(lockout, "111222333", clock.now_mono()));
    clock.advance(GetParam().gap);
  }
  EXPECT_EQ(record_failure(lockout, "111222333", clock.now_mono()), GetParam().fifth_locks)
      << GetParam().what;
  if (!GetParam().fifth_locks) {
    EXPECT_EQ(lockout.failures_by_id.at("111222333").size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Lockout, Spacing,
                         ::testing::Values(SpacingCase{"25 minutes apart", 1500s, true},
                                         SpacingCase{"one second short of the window", 1799s, true},
                                         SpacingCase{"exactly the window apart", 1800s, false},
                                         SpacingCase{"31 minutes apart", 1860s, false}));

TEST_F(LockoutTimeline, StaleIdsAreForgottenOnAnyFailureButARecentOneKeepsItsList) {
  fail("stale");
  fail("kept");
  clock_.advance(1700s);
  fail("kept");
  clock_.advance(100s);  // "stale" and the first "kept" are now 1800 s old
  fail("other");
  EXPECT_FALSE(lockout_.failures_by_id.contains("stale"));
  EXPECT_EQ(failures_of("kept"), 2u) << "the old entry stays beside the recent one";
}

TEST_F(LockoutTimeline, GlobalListForgetsEachFailureAfterTheWindow) {
  fail("a");
  clock_.advance(1s);
  fail("b");
  clock_.advance(1799s);  // "a" is 1800 s old, "b" 1799 s
  fail("c");
  const Instant now = clock_.now_mono();
  EXPECT_EQ(lockout_.global_failures, (std::vector<Instant>{now - 1799s, now}));
}

TEST_F(LockoutTimeline, TwentyIdsLockEveryLoginButNoSingleId) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(fail("id-" + std::to_string(i))) << "the global lock leaves the ID's answer alone";
    clock_.advance(60s);
  }
  const Instant twentieth = clock_.now_mono() - 60s;
  EXPECT_EQ(lockout_.global_lock_until, twentieth + 1800s);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(remaining("id-" + std::to_string(i)), std::nullopt);

  clock_.advance(1800s - 60s - 1s);
  EXPECT_TRUE(global_lock_in_force(lockout_, clock_.now_mono()));
  EXPECT_FALSE(lockout_.global_failures.empty());
  clock_.advance(1s);
  EXPECT_FALSE(global_lock_in_force(lockout_, clock_.now_mono()));
  EXPECT_EQ(lockout_.global_lock_until, std::nullopt);
  EXPECT_TRUE(lockout_.global_failures.empty()) << "a run-out lock starts the count afresh";
}

TEST_F(LockoutTimeline, FurtherFailuresMoveTheGlobalLockOn) {
  for (int i = 0; i < 20; ++i) fail("id-" + std::to_string(i));
  clock_.advance(300s);
  fail("id-20");
  EXPECT_EQ(lockout_.global_lock_until, clock_.now_mono() + 1800s);
  LoginLockout empty;
  EXPECT_FALSE(global_lock_in_force(empty, clock_.now_mono())) << "no lock set";
}

TEST(LockoutClock, AClockReadingBeforeAFailureCountsItAsRecent) {
  LoginLockout lockout;
  const Instant t0{};
  record_failure(lockout, "later", t0 + 3600s);
  record_failure(lockout, "earlier", t0);
  EXPECT_EQ(lockout.global_failures.size(), 2u);
  EXPECT_TRUE(lockout.failures_by_id.contains("later"));
}

TEST(LockoutText, MinutesRoundUpAndTextsReadExactly) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> minutes = {
      {0, 0}, {1, 1}, {59, 1}, {60, 1}, {61, 2}, {1799, 30}, {1800, 30}, {1801, 31}};
  for (const auto& [seconds, expected] : minutes) {
    EXPECT_EQ(whole_minutes(seconds), expected) << seconds << " s";
  }
  EXPECT_EQ(id_locked_text("123 456 789", 1800),
            "five wrong passwords from 123 456 789. That ID is locked out for 30 minutes");
  EXPECT_EQ(pc_locked_text(61), "too many wrong passwords. That PC is locked for 2 minutes");
}

}  // namespace
}  // namespace zelk::lockout
