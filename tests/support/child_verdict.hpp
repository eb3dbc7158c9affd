// For a test that plays its scene in a child of its own (EXPECT_EXIT, as
// tests that install the process log do): the parent shows only what the
// child wrote to its standard error.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace zelk::test {

// Writes the current test's failures to standard error.
inline void print_failures() {
  const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
  }
}

// Ends the child with its verdict: its failures written, status 0 when it has none.
[[noreturn]] inline void exit_with_verdict() {
  print_failures();
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace zelk::test
