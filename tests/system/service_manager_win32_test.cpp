// The service control manager calls and the protected program copy on
// Windows, against the system's own manager (Wine's under Wine). Needs
// administrator rights, as the installation does.
#include "system/win32_support.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/wine.hpp"
#include "system/service_manager.hpp"
#include "system/win.hpp"

namespace zelk::system::service_manager {
namespace {

// Every service right the tests use, so one handle can query, change, start, stop and delete.
constexpr std::uint32_t kAllAccess = kServiceQueryConfig | kServiceChangeConfig | kServiceQueryStatus |
                                     kServiceStart | kServiceStop | kDelete;

// A service of its own for each test program, never started, removed at the
// end even when a check fails.
class Win32ServiceManager : public ::testing::Test {
 protected:
  // Opens the manager with the create right, then deletes any service of this name left by an
  // earlier run that had the same process id.
  void SetUp() override {
    auto manager = Manager::open(kManagerConnect | kManagerCreateService);
    ASSERT_TRUE(manager) << manager.error().text();
    manager_.emplace(std::move(*manager));
    remove_leftover();
  }
  // Only when SetUp got the manager; a failed open leaves manager_ empty and nothing to remove.
  void TearDown() override {
    if (manager_) remove_leftover();
  }

  void remove_leftover() {
    // The result is ignored: a missing service or a failed delete is left as it is.
    if (auto old = manager_->open_service(name_, kDelete)) (void)old->remove();
  }

  // The configuration under this test's name; start type 3 keeps the service from starting with
  // the system.
  ServiceConfig config(std::string command_line) const {
    return ServiceConfig{.name = name_,
                         .display_name = "Zelk Remote Test " + name_,
                         .service_type = kOwnProcess,
                         .start_type = 3,  // started on demand only
                         .error_control = kErrorNormal,
                         .command_line = std::move(command_line)};
  }

  // The process id keeps the names of test programs running at once apart.
  std::string name_ = "ZelkRemoteTest" + std::to_string(::GetCurrentProcessId());
  std::optional<Manager> manager_;
};

// One service through create, read-back of command line and state, description, failure actions, a
// duplicate create, a command line changed through a second handle, a stop of a service never
// started, and delete.
TEST_F(Win32ServiceManager, CreatesConfiguresAndDeletesAService) {
  const std::string line = "\"C:\\Program Files\\Zelk Remote\\zelk-remote.exe\" --service";
  {
    auto created = manager_->create_service(config(line), kAllAccess);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->command_line().value_or(""), line);
    EXPECT_EQ(created->query_state().value_or(0), kStateStopped);
    EXPECT_TRUE(created->set_description("Keeps this PC reachable."));
    // A reset period of one day in seconds and two restart actions, each after 5000 ms.
    const FailureActions actions{.reset_period_s = 86400,
                                 .actions = {{kActionRestart, 5000}, {kActionRestart, 5000}}};
    auto set = created->set_failure_actions(actions);
    EXPECT_TRUE(set) << set.error().text();

    auto again = manager_->create_service(config(line), kAllAccess);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, kErrorServiceExists);

    auto opened = manager_->open_service(name_, kAllAccess);
    ASSERT_TRUE(opened) << opened.error().text();
    const std::string moved = "C:\\Zelk\\zelk-remote.exe --service";
    ASSERT_TRUE(opened->set_command_line(moved));
    // The change made through opened is read back through created, so the command line is read
    // from the manager, not kept by the handle.
    EXPECT_EQ(created->command_line().value_or(""), moved);

    auto stop = opened->stop();
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().code, kErrorServiceNotActive);
    ASSERT_TRUE(opened->remove());
  }
  // With every handle closed, the deleted service is gone.
  auto gone = manager_->open_service(name_, kServiceQueryStatus);
  // The braces closed both handles; only then does the manager let the deleted service go, so the
  // open must find it missing.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, kErrorServiceDoesNotExist);
}

// A handle with the query right alone can query; setting the description, starting and deleting
// are each refused with access denied. Under Wine the test stops after the query.
TEST_F(Win32ServiceManager, EachCallNeedsItsAccessRight) {
  auto created = manager_->create_service(config("C:\\x.exe --service"), kServiceQueryStatus);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(created->query_state());
  ZELK_SKIP_UNDER_WINE("Wine's service manager checks no access rights of a service handle");
  for (auto result : {created->set_description("x"), created->start(), created->remove()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kErrorAccessDenied);
  }
}

// Owner and access list of a file or folder as SDDL text.
std::string security_of(const std::filesystem::path& path) {
  // The descriptor and the converted text are both freed by LocalMemory; on a failed read or
  // conversion a placeholder is returned, which makes the callers' checks fail and print it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return "(unreadable)";
  }
  const win32::LocalMemory owned(descriptor);
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what, &text, nullptr)) {
    return "(unconvertible)";
  }
  const win32::LocalMemory owned_text(text);
  return win32::narrow(text);
}

TEST(Win32ProgramCopy, CopiesIntoTheProtectedFolderAndReplacesOnlyChangedBytes) {
  test::TempDir temp;
  const auto source = temp / "zelk-remote.exe";
  test::write_file(source, "version 1");
  const auto folder = temp / "Program Files" / "Zelk Remote";
  std::filesystem::create_directories(folder.parent_path());

  auto copy = install_program(source, folder);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(*copy, folder / "zelk-remote.exe");
  EXPECT_EQ(test::read_file(*copy), "version 1");

  // The same bytes again: kept; the copy itself: kept; new bytes: replaced.
  for (const auto& from : {source, *copy}) {
    auto same = install_program(from, folder);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(*same, *copy);
    EXPECT_EQ(test::read_file(*copy), "version 1");
  }
  test::write_file(source, "version 2");
  auto replaced = install_program(source, folder);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(test::read_file(*replaced), "version 2");
  // The replace leaves no ".new" file beside the copy.
  EXPECT_FALSE(std::filesystem::exists(folder / "zelk-remote.exe.new"));
}

TEST(Win32ProgramCopy, TheCopyAndItsFolderAreAdministratorOnly) {
  ZELK_SKIP_UNDER_WINE("Wine keeps no file owners or access lists");
  test::TempDir temp;
  test::write_file(temp / "zelk-remote.exe", "program");
  const auto folder = temp / "Zelk Remote";
  // A folder that was there already, with the temporary folder's entries.
  std::filesystem::create_directories(folder);
  auto copy = install_program(temp / "zelk-remote.exe", folder);
  ASSERT_TRUE(copy) << copy.error().text();
  // Owned by the Administrators, nothing inherited, full access for the
  // system and the Administrators only.
  for (const auto& path : {folder, *copy}) {
    const std::string security = security_of(path);
    // The owner must be the Administrators and the list must not inherit; the next two checks want
    // the two full-access entries and no full-access entry for the built-in Users.
    EXPECT_TRUE(security.starts_with("O:BAD:P")) << security;
    EXPECT_NE(security.find("(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), std::string::npos) << security;
    EXPECT_EQ(security.find(";FA;;;BU"), std::string::npos) << security;
  }
}

// A file where the folder should be makes the install fail.
TEST(Win32ProgramCopy, AFileWhereTheFolderShouldBeIsAnError) {
  test::TempDir temp;
  test::write_file(temp / "exe", "x");
  test::write_file(temp / "Zelk Remote", "not a folder");
  EXPECT_FALSE(install_program(temp / "exe", temp / "Zelk Remote"));
}

// The real program folder is absolute and ends in Program Files, then Zelk Remote.
TEST(Win32ProgramCopy, TheProgramFolderIsUnderProgramFiles) {
  const auto dir = program_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_EQ(dir.filename(), "Zelk Remote");
  EXPECT_EQ(dir.parent_path().filename(), "Program Files");
}

// The running executable is this test program's file, as the build names it.
TEST(Win32ProgramCopy, TheRunningExecutableIsThisTestProgram) {
  auto exe = system::win::current_exe();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(exe->filename(), "zelk_tests.exe");
}

}  // namespace
}  // namespace zelk::system::service_manager
