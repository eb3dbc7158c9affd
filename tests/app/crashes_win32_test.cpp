#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "base/version.hpp"
#include "crashes.hpp"
#include "support/files.hpp"

namespace zelk::crashes {
namespace {

constexpr const char* kFolderVariable = "ZELK_TEST_CRASH_FOLDER";

TEST(Win32CrashCapture, APanicOfTheWindowsBuildLeavesItsCrashFile) {
  // The death-test child runs this test again from its start: it takes the
  // parent's folder from the environment and leaves the checks to the parent.
  const char* inherited = std::getenv(kFolderVariable);
  std::optional<test::TempDir> owned;
  std::filesystem::path folder;
  if (inherited != nullptr && *inherited != '\0') {
    folder = inherited;
  } else {
    owned.emplace();
    folder = owned->path();
    ASSERT_EQ(::_putenv_s(kFolderVariable, folder.string().c_str()), 0);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_panic_hook(CrashHookState{folder / "crashes", "agent"});
        panic("the agent fell over");
      },
      "the agent fell over");
  if (!owned) return;
  ::_putenv_s(kFolderVariable, "");

  const auto names = test::names_in(folder / "crashes");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with("-agent.txt")) << names[0];
  const std::string text = test::read_file(folder / "crashes" / names[0]);
  // "zelk-remote <version> agent", "windows <product> <build>", the time, the message.
  EXPECT_TRUE(text.starts_with(std::string("zelk-remote ") + std::string(kVersion) + " agent\nwindows ")) << text;
  EXPECT_NE(text.find("Windows"), std::string::npos) << text;
  EXPECT_NE(text.find("the agent fell over"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelk::crashes
