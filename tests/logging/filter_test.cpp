/*
 * Tests log::Filter, which parses a comma-separated list of directives, each a bare level, a
 * target alone or target=level, and answers whether an event at a given level from a given target
 * is enabled. A parameterized table pins down the matching rules: levels ignore case, a target
 * covers itself and whatever follows it after "::", the longest matching target wins whatever the
 * order, and with no bare level any unmatched target is off. Further tests cover rejected syntax,
 * the info fallback for a bad or missing variable, and most_verbose.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk::log {
namespace {

struct EnabledCase {
  const char* name;
  const char* directives;
  Level level;
  const char* target;
  bool expected;
};

// Each table entry becomes its own test, named after its name field.
class LogFilterEnabled : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(LogFilterEnabled, DecidesByLevelAndTarget) {
  const EnabledCase& c = GetParam();
  // Every directive string in the table must parse; if one fails, that case stops before the
  // check.
  const auto filter = Filter::parse(c.directives);
  ASSERT_TRUE(filter.has_value()) << c.directives;
  EXPECT_EQ(filter->enabled(c.level, c.target), c.expected);
}

// Target for cases that test levels rather than target matching.
constexpr const char* kApp = "zelk_remote_app::agent";

// "WARN" and "Warn" parse as warn; a target with no level enables down to trace; "signal" covers
// "signal::ws" but not "signals"; for "zelk_remote_core::host::video", host=warn beats
// zelk_remote_core=off and the default trace, so warn passes but info does not; "capture" falls
// under zelk_remote_core=off, so even errors drop; a repeated bare level replaces the earlier one;
// blanks around parts and '=' are trimmed, and empty parts are skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilterEnabled,
    ::testing::Values(
        EnabledCase{"info_lets_info_through", "info", Level::Info, kApp, true},
        EnabledCase{"info_lets_error_through", "info", Level::Error, kApp, true},
        EnabledCase{"info_stops_debug", "info", Level::Debug, kApp, false},
        EnabledCase{"debug_lets_debug_through", "debug", Level::Debug, kApp, true},
        EnabledCase{"debug_stops_trace", "debug", Level::Trace, kApp, false},
        EnabledCase{"level_in_capitals", "WARN", Level::Info, kApp, false},
        EnabledCase{"level_in_mixed_case", "Warn", Level::Warn, kApp, true},
        EnabledCase{"off_stops_error", "off", Level::Error, kApp, false},
        EnabledCase{"target_with_level", "zelk_remote_app=debug", Level::Debug, kApp, true},
        EnabledCase{"target_alone_lets_trace_through", "zelk_remote_core", Level::Trace, "zelk_remote_core::host", true},
        EnabledCase{"unmatched_target_without_default_is_off", "zelk_remote_app=debug", Level::Error,
                    "zelk_remote_core::host", false},
        EnabledCase{"target_equal_to_directive", "info,zelk_remote_core::signal=trace", Level::Trace,
                    "zelk_remote_core::signal", true},
        EnabledCase{"target_below_directive", "info,zelk_remote_core::signal=trace", Level::Trace,
                    "zelk_remote_core::signal::ws", true},
        EnabledCase{"prefix_only_at_module_boundary", "info,zelk_remote_core::signal=trace", Level::Trace,
                    "zelk_remote_core::signals", false},
        EnabledCase{"other_module_keeps_default", "info,zelk_remote_core::signal=trace", Level::Info,
                    "zelk_remote_core::signals", true},
        EnabledCase{"longest_wins_over_shorter_off", "trace,zelk_remote_core=off,zelk_remote_core::host=warn",
                    Level::Warn, "zelk_remote_core::host::video", true},
        EnabledCase{"longest_wins_over_shorter_trace", "trace,zelk_remote_core=off,zelk_remote_core::host=warn",
                    Level::Info, "zelk_remote_core::host::video", false},
        EnabledCase{"longest_wins_whatever_the_order", "zelk_remote_core::host=warn,zelk_remote_core=off,trace",
                    Level::Warn, "zelk_remote_core::host", true},
        EnabledCase{"shorter_target_applies_beside_longer", "trace,zelk_remote_core=off,zelk_remote_core::host=warn",
                    Level::Error, "zelk_remote_core::capture", false},
        EnabledCase{"default_applies_elsewhere", "trace,zelk_remote_core=off", Level::Trace, kApp, true},
        EnabledCase{"later_directive_for_same_target_wins", "info,debug", Level::Debug, kApp, true},
        EnabledCase{"blanks_around_parts_ignored", " warn , zelk_remote_app = debug ", Level::Debug, kApp, true},
        EnabledCase{"empty_directives_skipped", "info,,", Level::Info, kApp, true}),
    [](const ::testing::TestParamInfo<EnabledCase>& info) { return std::string(info.param.name); });

// Rejected: input with no directive at all, a missing target or level around '=', unknown level
// names, selectors in brackets or braces, a second '=', and inner spaces; a single bad directive
// rejects the whole list.
TEST(LogFilter, RejectsWhatDoesNotParse) {
  for (const char* bad : {"", " ", ",", "verbose=", "=debug", "zelk_remote_app=loud", "zelk_remote_app[span]=debug",
                          "zelk_remote_app{peer}", "a=b=c", "two words", "info,zelk_remote_app=nope"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(LogFilter, VariableFallsBackToInfo) {
  const std::optional<std::string_view> unset;
  for (const std::optional<std::string_view> raw :
       {unset, std::optional<std::string_view>(""), std::optional<std::string_view>("nonsense=loud"),
        std::optional<std::string_view>("debug\xff"), std::optional<std::string_view>("\xed\xa0\x80")}) {
    // An unset, empty or unparsable variable, or one with stray bytes, gives an info filter rather
    // than an error.
    const Filter filter = Filter::from_variable(raw);
    EXPECT_TRUE(filter.enabled(Level::Info, "zelk_remote_app::main"));
    EXPECT_FALSE(filter.enabled(Level::Debug, "zelk_remote_app::main"));
    EXPECT_EQ(filter.most_verbose(), Level::Info);
  }
  EXPECT_TRUE(Filter::from_variable("debug").enabled(Level::Debug, "zelk_remote_app::main"));
}

// A target with no level counts as trace, and the result is nullopt only when every directive is
// off.
TEST(LogFilter, MostVerboseLevelOfAnyDirective) {
  EXPECT_EQ(Filter::parse("info")->most_verbose(), Level::Info);
  EXPECT_EQ(Filter::parse("warn,zelk_remote_core::host=trace")->most_verbose(), Level::Trace);
  EXPECT_EQ(Filter::parse("error,zelk_remote_app=off")->most_verbose(), Level::Error);
  EXPECT_EQ(Filter::parse("zelk_remote_app")->most_verbose(), Level::Trace);
  EXPECT_EQ(Filter::parse("off")->most_verbose(), std::nullopt);
  EXPECT_EQ(Filter::parse("off,zelk_remote_app=off")->most_verbose(), std::nullopt);
}

}  // namespace
}  // namespace zelk::log
