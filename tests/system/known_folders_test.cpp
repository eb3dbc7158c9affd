/*
 * Checks that local_app_data tries LOCALAPPDATA, then an absolute XDG_DATA_HOME, then
 * HOME/.local/share, in that order. It also checks that program_data and machine_data_dir follow
 * ProgramData or fall back to /var/lib. ScopedEnv sets or unsets each variable involved, so the
 * host's environment does not affect the result.
 */
#include "system/known_folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "system/scoped_env.hpp"
#include "system/win.hpp"

namespace zelk::system::known_folders {
namespace {

using Var = std::optional<std::string>;  // nothing: the variable does not exist

struct LocalCase {
  const char* what;
  Var local_app_data;
  Var xdg_data_home;
  Var home;
  // Nothing means local_app_data must report no folder.
  std::optional<std::filesystem::path> expected;
};

class KnownFoldersLocalAppData : public ::testing::TestWithParam<LocalCase> {};

TEST_P(KnownFoldersLocalAppData, FallsBackInOrder) {
  const auto& c = GetParam();
  testing::ScopedEnv env;
  // An absent value unsets the variable rather than setting it empty, since the table treats the
  // two differently.
  const auto put = [&](const char* name, const Var& value) {
    value ? env.set(name, *value) : env.unset(name);
  };
  // All three variables are set or unset in every case, so none of the host's values can reach the
  // lookup.
  put("LOCALAPPDATA", c.local_app_data);
  put("XDG_DATA_HOME", c.xdg_data_home);
  put("HOME", c.home);
  EXPECT_EQ(local_app_data(), c.expected) << c.what;
}

// For example, with LOCALAPPDATA unset and XDG_DATA_HOME "xdg" relative, the lookup skips to HOME
// "/home/u" and yields "/home/u/.local/share". An empty LOCALAPPDATA still counts, while an empty
// XDG_DATA_HOME is skipped and an empty HOME gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, KnownFoldersLocalAppData,
    ::testing::Values(
        LocalCase{"LOCALAPPDATA wins", "/data/local", "/xdg", "/home/u", "/data/local"},
        LocalCase{"an empty LOCALAPPDATA exists and wins", "", "/xdg", "/home/u", ""},
        LocalCase{"an absolute XDG_DATA_HOME is next", Var{}, "/xdg", "/home/u", "/xdg"},
        LocalCase{"a relative XDG_DATA_HOME is ignored", Var{}, "xdg", "/home/u",
                  "/home/u/.local/share"},
        LocalCase{"an empty XDG_DATA_HOME is ignored", Var{}, "", "/home/u", "/home/u/.local/share"},
        LocalCase{"HOME is last", Var{}, Var{}, "/home/u", "/home/u/.local/share"},
        LocalCase{"an empty HOME names no folder", Var{}, Var{}, "", std::nullopt},
        LocalCase{"nothing at all", Var{}, Var{}, Var{}, std::nullopt}));

TEST(KnownFoldersProgramData, VariableOrDefault) {
  testing::ScopedEnv env;
  env.set("ProgramData", "/srv/programdata");
  EXPECT_EQ(program_data(), "/srv/programdata");
  env.unset("ProgramData");
  EXPECT_EQ(program_data(), default_program_data());
  // On this platform the default is /var/lib.
  EXPECT_EQ(default_program_data(), "/var/lib");
}

TEST(SystemMachineDataDir, IsZelkRemoteUnderProgramData) {
  testing::ScopedEnv env;
  env.set("ProgramData", "/srv/programdata");
  // The machine folder is "Zelk Remote" directly under program_data, so it follows ProgramData and
  // falls back to the default with it.
  EXPECT_EQ(win::machine_data_dir(), std::filesystem::path("/srv/programdata/Zelk Remote"));
  env.unset("ProgramData");
  EXPECT_EQ(win::machine_data_dir(), default_program_data() / "Zelk Remote");
  // ZELK_DATA_DIR belongs to the roles, never to the machine folder.
  env.set("ZELK_DATA_DIR", "/elsewhere");
  EXPECT_EQ(win::machine_data_dir(), default_program_data() / "Zelk Remote");
}

}  // namespace
}  // namespace zelk::system::known_folders
