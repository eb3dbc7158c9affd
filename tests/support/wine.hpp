// For Windows tests: skipping what Wine cannot show. Wine runs every process
// as one elevated user in one session and checks no access list, so tests of
// access control and isolation prove nothing there.
#pragma once

#include <gtest/gtest.h>

#include "system/win32_support.hpp"

// Skips the rest of the test under Wine, printing why.
#define ZELK_SKIP_UNDER_WINE(reason)                                        \
  do {                                                                      \
    if (::zelk::system::win32::running_under_wine()) GTEST_SKIP() << reason; \
  } while (false)
