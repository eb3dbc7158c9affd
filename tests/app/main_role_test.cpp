/*
 * Checks how the program picks its role, splits a raw command line and finds its data folder.
 * choose_role looks only at the first argument and needs an exact match, or the role is Desktop.
 * split_command_line is checked against the C run-time quoting rules. desktop_data_dir and
 * agent_data_dir are driven only by environment variables.
 */
#include "main_role.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zelk::main {
namespace {

// One table row; name also becomes the test's name, so it must be unique and use only letters,
// digits and underscores.
struct RoleCase {
  const char* name;
  std::vector<std::string> args;
  ProcessRole role;
};

class RoleChoice : public ::testing::TestWithParam<RoleCase> {};

// Matching is exact: "--Agent", "--agent " and "-agent" all fall back to Desktop, and so does any
// role word that is not first.
TEST_P(RoleChoice, FirstArgumentAloneDecides) {
  EXPECT_EQ(choose_role(GetParam().args), GetParam().role);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoleChoice,
    ::testing::Values(
        RoleCase{"no_argument", {}, ProcessRole::Desktop},
        RoleCase{"agent", {"--agent"}, ProcessRole::Agent},
        RoleCase{"agent_ignores_the_rest", {"--agent", "--service", "x"}, ProcessRole::Agent},
        RoleCase{"service", {"--service"}, ProcessRole::Service},
        RoleCase{"install", {"--install-service"}, ProcessRole::InstallService},
        RoleCase{"uninstall", {"--uninstall-service"}, ProcessRole::UninstallService},
        RoleCase{"other_capitals", {"--Agent"}, ProcessRole::Desktop},
        RoleCase{"extra_characters", {"--agent "}, ProcessRole::Desktop},
        RoleCase{"single_dash", {"-agent"}, ProcessRole::Desktop},
        RoleCase{"role_word_second", {"x", "--agent"}, ProcessRole::Desktop},
        RoleCase{"empty_first", {"", "--service"}, ProcessRole::Desktop},
        RoleCase{"unknown_word", {"--help"}, ProcessRole::Desktop}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  const char* line;
  std::vector<std::string> expected;
};

class CommandLineSplit : public ::testing::TestWithParam<SplitCase> {};

// Backslashes are literal unless a quote follows; before one, 2n backslashes give n and the quote
// toggles quoting, while 2n+1 give n and a literal quote. For example, a\\"b c" gives a\b c.
TEST_P(CommandLineSplit, FollowsTheCRunTimeRules) {
  EXPECT_EQ(split_command_line(GetParam().line), GetParam().expected);
}

// Inside quotes a doubled quote gives one literal quote, "" gives an empty argument, and a lone
// quote at the end still yields an empty argument.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineSplit,
    ::testing::Values(
        SplitCase{"empty", "", {}},
        SplitCase{"program_only", "zelk.exe", {"zelk.exe"}},
        SplitCase{"quoted_program_with_blank",
                  R"("C:\Program Files\Zelk\zelk.exe" --agent)",
                  {R"(C:\Program Files\Zelk\zelk.exe)", "--agent"}},
        SplitCase{"backslash_in_program_is_literal", R"(C:\a\"b c" d)", {R"(C:\a\b c)", "d"}},
        SplitCase{"tabs_and_runs_of_blanks", "p \t a  \t b", {"p", "a", "b"}},
        SplitCase{"even_backslashes_before_quote", R"(p a\\"b c")", {"p", R"(a\b c)"}},
        SplitCase{"odd_backslashes_before_quote", R"(p a\\\"b)", {"p", R"(a\"b)"}},
        SplitCase{"backslashes_not_before_quote", R"(p a\\b\)", {"p", R"(a\\b\)"}},
        SplitCase{"doubled_quote_inside_quotes", R"(p "a""b")", {"p", R"(a"b)"}},
        SplitCase{"empty_quoted_argument", R"(p "" x)", {"p", "", "x"}},
        SplitCase{"quote_ending_the_line", R"(p ")", {"p", ""}},
        SplitCase{"trailing_blank", "p a ", {"p", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each test runs in its own process, so the environment can be changed freely.
class DataFolderChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing every variable the lookups read means no test picks up the host's own folders.
    for (const char* name : {"ZELK_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "ProgramData"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(DataFolderChoice, DesktopPrefersZelkDataDirEvenWhenEmpty) {
  ::setenv("LOCALAPPDATA", "/lad", 1);
  ::setenv("ZELK_DATA_DIR", "/data", 1);
  EXPECT_EQ(desktop_data_dir().value(), std::filesystem::path("/data"));
  ::setenv("ZELK_DATA_DIR", "", 1);
  // A set but empty ZELK_DATA_DIR still wins, giving an empty path rather than a fallback.
  EXPECT_EQ(desktop_data_dir().value(), std::filesystem::path(""));
}

TEST_F(DataFolderChoice, DesktopFallsBackToLocalAppData) {
  ::setenv("LOCALAPPDATA", "/lad", 1);
  EXPECT_EQ(desktop_data_dir().value(), std::filesystem::path("/lad/dev.zelk.remote"));
  ::unsetenv("LOCALAPPDATA");
  ::setenv("HOME", "/home/u", 1);
  // Without LOCALAPPDATA, HOME plus .local/share is used, with the same folder name.
  EXPECT_EQ(desktop_data_dir().value(),
            std::filesystem::path("/home/u/.local/share/dev.zelk.remote"));
}

TEST_F(DataFolderChoice, DesktopWithoutAnyFolderFails) {
  auto dir = desktop_data_dir();
  ASSERT_FALSE(dir);
  // With nothing set the lookup fails, and the error names LOCALAPPDATA.
  EXPECT_EQ(dir.error().text(), "no LOCALAPPDATA to keep the identity in");
}

TEST_F(DataFolderChoice, AgentUsesZelkDataDirElseMachineFolder) {
  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(agent_data_dir(), std::filesystem::path("/pd/Zelk Remote"));
  ::setenv("ZELK_DATA_DIR", "/data", 1);
  // Set later, ZELK_DATA_DIR overrides the ProgramData folder.
  EXPECT_EQ(agent_data_dir(), std::filesystem::path("/data"));
}

}  // namespace
}  // namespace zelk::main
