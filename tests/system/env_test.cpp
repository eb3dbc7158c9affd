/*
 * Checks that var returns a variable's exact bytes or nothing when it is unset, and that
 * var_unicode also returns nothing when those bytes are not valid UTF-8. Each case sets or unsets
 * one variable through a ScopedEnv and compares both calls with the table.
 */
#include "system/env.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "system/scoped_env.hpp"

namespace zelk::system::env {
namespace {

constexpr const char* kName = "ZELK_TEST_ENV_VALUE";

struct EnvCase {
  const char* what;
  std::optional<std::string> value;  // nothing: the variable does not exist
  // var and unicode are the expected results of var and var_unicode; nothing means the call must
  // return no value.
  std::optional<std::string> var;
  std::optional<std::string> unicode;
};

class EnvVar : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvVar, ReadsLikeTheTable) {
  const auto& c = GetParam();
  testing::ScopedEnv env;
  if (c.value) {
    env.set(kName, *c.value);
  } else {
    env.unset(kName);
  }
  EXPECT_EQ(var(kName), c.var);
  EXPECT_EQ(var_unicode(kName), c.unicode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvVar,
    ::testing::Values(
        EnvCase{"unset gives nothing", std::nullopt, std::nullopt, std::nullopt},
        EnvCase{"an empty value is a value", "", "", ""},
        EnvCase{"plain text", "C:\\Users\\x", "C:\\Users\\x", "C:\\Users\\x"},
        EnvCase{"multi-byte text", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80",
                "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80"},
        EnvCase{"a lone continuation byte is not Unicode", "ab\x80", "ab\x80", std::nullopt},
        EnvCase{"an overlong slash is not Unicode", "\xC0\xAF", "\xC0\xAF", std::nullopt},
        EnvCase{"an encoded surrogate is not Unicode", "\xED\xA0\x80", "\xED\xA0\x80", std::nullopt},
        EnvCase{"a cut sequence is not Unicode", "x\xE2\x82", "x\xE2\x82", std::nullopt},
        EnvCase{"above U+10FFFF is not Unicode", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80",
                std::nullopt}),
    [](const auto& info) {
      // Turns the description into a test name by replacing each non-alphanumeric character with
      // '_', so "unset gives nothing" becomes "unset_gives_nothing".
      std::string name;
      for (const char* p = info.param.what; *p; ++p) {
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      }
      return name;
    });

TEST(EnvName, NamesThatCannotNameAVariableGiveNothing) {
  testing::ScopedEnv env;
  env.set("ZELK_TEST_ENV_A", "B=C");
  // getenv alone would find "ZELK_TEST_ENV_A" behind "ZELK_TEST_ENV_A=B".
  EXPECT_EQ(var("ZELK_TEST_ENV_A=B"), std::nullopt);
  // The explicit length 17 keeps the embedded NUL after the 15-letter name, which a C string would
  // cut off, so var must reject a name holding NUL rather than find ZELK_TEST_ENV_A.
  EXPECT_EQ(var(std::string_view("ZELK_TEST_ENV_A\0x", 17)), std::nullopt);
  // An empty name names no variable.
  EXPECT_EQ(var(""), std::nullopt);
  // The value itself may contain '='; only the name may not.
  EXPECT_EQ(var("ZELK_TEST_ENV_A"), "B=C");
}

}  // namespace
}  // namespace zelk::system::env
