// Compiled into every test program: before a test process exits, the stacks'
// teardowns that its tests left running on threads of their own (a peer
// connection's pipeline stopping) have ended, so that none is still at work
// while the process's static objects go.
#include <gtest/gtest.h>

#include "runtime/detached.hpp"
#include "support/limits.hpp"

namespace zelk::test {
namespace {

class DetachedJobsEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    // A pipeline's stop with its relay allocations released: about a second.
    const auto limit = allowing(kHandOff);
    EXPECT_TRUE(runtime::wait_for_detached_jobs(limit))
        << "a stack's teardown still ran " << limit.count() << " ms after the last test";
  }
};

[[maybe_unused]] ::testing::Environment* const kDetachedJobsEnd =
    ::testing::AddGlobalTestEnvironment(new DetachedJobsEnd);

}  // namespace
}  // namespace zelk::test
