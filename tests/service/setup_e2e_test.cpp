// The built executable installs and removes the service with its folders
// redirected into a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "identity/key.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "system/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::read_file;


// Each step runs on what the one before left in the same temporary folders, so the order matters.
// The first install moves the user's identity and prints the kept-ID line. The second finds it
// already moved and must leave services.json byte for byte. The first removal keeps the data. The
// second finds no service.
TEST(ServiceSetupEndToEnd, InstallsTwiceThenRemovesTwice) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service set-up needs root";
  test::TempDir tmp;
  const fs::path machine = tmp / "ProgramData" / "Zelk Remote";
  const fs::path program = tmp / "Program Files" / "Zelk Remote";
  // Only PATH and the three folders reach the child. All three folders point into tmp, so nothing
  // outside it is read or written.
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                               {"ProgramData", (tmp / "ProgramData").string()},
                                               {"ProgramFiles", (tmp / "Program Files").string()},
                                               {"LOCALAPPDATA", (tmp / "user").string()}};
  // This process sees the folders the child sees: it seals the user's
  // identity and opens the machine's.
  testing::ScopedEnv scoped;
  // PATH is left as this process has it. The other variables are copied so that save_device_key
  // and load_device_key here resolve the same folders the child uses.
  for (const auto& [name, value] : env) {
    if (name != "PATH") scoped.set(name, value);
  }
  // A seed of all fives gives a fixed key, whose public key is compared once the child has moved
  // it.
  std::array<std::uint8_t, identity::kSeedBytes> seed{};
  seed.fill(5);
  const identity::DeviceKey key(seed);
  ASSERT_TRUE(identity::save_device_key(tmp / "user" / "dev.zelk.remote" / "identity.bin", key, seal::Scope::User));

  // The lambda starts the built executable with one role and waits up to 120 s. A wrong exit code
  // is reported with stderr, and both texts are still returned.
  auto run = [&](const char* role, int expected_code) {
    ChildProcess child(test::kRemoteExe, {role}, env, tmp.path());
    EXPECT_EQ(child.wait(std::chrono::seconds(120)), expected_code) << role << ": " << child.stderr_text();
    return std::pair(child.stdout_text(), child.stderr_text());
  };

  auto [first, first_err] = run("--install-service", 0);
  EXPECT_EQ(first, "kept the ID this PC already had\nZelk Remote Host installed and running\n");
  EXPECT_EQ(first_err, "");
  EXPECT_EQ(read_file(program / "zelk-remote"), read_file(test::kRemoteExe));
  struct stat st {};
  ASSERT_EQ(::stat((program / "zelk-remote").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // services.json keeps the command line inside a JSON string, so the quotes around the path
  // appear there escaped as backslash-quote. The literal builds exactly that.
  EXPECT_NE(read_file(machine / "services.json").find("\\\"" + (program / "zelk-remote").string() + "\\\" --service"),
            std::string::npos)
      << read_file(machine / "services.json");
  auto moved = identity::load_device_key(machine / "identity.bin");
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_EQ((*moved)->public_key(), key.public_key());

  // Kept to show that the second install rewrites nothing in the record.
  const std::string services = read_file(machine / "services.json");
  auto [second, second_err] = run("--install-service", 0);
  EXPECT_EQ(second, "Zelk Remote Host installed and running\n");
  EXPECT_EQ(read_file(machine / "services.json"), services);

  auto [removed, removed_err] = run("--uninstall-service", 0);
  EXPECT_EQ(removed, "Zelk Remote Host removed; its data stays in " + machine.string() + "\n");
  EXPECT_TRUE(fs::exists(machine / "identity.bin"));

  // Exit code 1, nothing on stdout, and the system's message with error 1060 on stderr.
  auto [again, again_err] = run("--uninstall-service", 1);
  EXPECT_EQ(again, "");
  EXPECT_EQ(again_err, "The specified service does not exist as an installed service. (os error 1060)\n");
}

}  // namespace
}  // namespace zelk
