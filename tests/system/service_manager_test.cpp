// The Linux stand-in for the service control manager, the protected copy of
// the executable, and the owner rule of the protected data folder.
#include "system/service_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "system/scoped_env.hpp"
#include "system/service_manager_linux.hpp"
#include "system/win.hpp"

namespace zelk::system::service_manager {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The account that test folders and files are handed to with chown, so that the code under test
// meets an owner other than root.
constexpr uid_t kNobody = 65534;

ServiceConfig named(std::string name) {
  return {.name = std::move(name), .display_name = "A service", .command_line = "/x --service"};
}

// Runs only as root and points ProgramData at a fresh temporary folder, so each test starts with
// no service store and the store it writes is removed with the folder.
class StandInManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in manager needs root";
    env_.set("ProgramData", tmp_.path().string());
  }
  // Clears whatever a test set through set_stand_in_for_tests, so that a non-administrator caller
  // or an ignored stop does not carry over into the next test.
  void TearDown() override { set_stand_in_for_tests(std::nullopt); }

  // Opens the manager with the right to create services; a failed open is recorded as a failure
  // before the value is taken.
  Manager admin() {
    auto m = Manager::open(kManagerConnect | kManagerCreateService);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  Service create(const Manager& m, std::uint32_t access) {
    auto s = m.create_service(named("Svc"), access);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return std::move(*s);
  }
  fs::path store() const { return tmp_ / "Zelk Remote" / "services.json"; }

  test::TempDir tmp_;
  testing::ScopedEnv env_;
};

// A handle opened for query status only: each other call is refused with access denied while
// querying still works, and a manager opened to connect only cannot create.
TEST_F(StandInManager, EachCallNeedsTheRightItWasOpenedWith) {
  auto m = admin();
  const auto s = create(m, kServiceQueryStatus);
  EXPECT_EQ(s.start().error().code, kErrorAccessDenied);
  EXPECT_EQ(s.set_description("d").error().code, kErrorAccessDenied);
  EXPECT_EQ(s.command_line().error().code, kErrorAccessDenied);
  EXPECT_EQ(s.remove().error().code, kErrorAccessDenied);
  EXPECT_EQ(s.query_state().value(), kStateStopped);

  auto connect_only = Manager::open(kManagerConnect);
  ASSERT_TRUE(connect_only.has_value());
  auto created = connect_only->create_service(named("Other"), kServiceStart);
  EXPECT_EQ(created.error().code, kErrorAccessDenied);
}

// The service is made while the caller still counts as an administrator; after the switch, the
// create right and a stop right are refused, but connecting and querying stay allowed.
TEST_F(StandInManager, NonAdministratorMayOnlyConnectAndQuery) {
  create(admin(), kServiceQueryStatus);
  set_stand_in_for_tests(StandInForTests{.caller_is_admin = false});
  EXPECT_EQ(Manager::open(kManagerConnect | kManagerCreateService).error().code, kErrorAccessDenied);
  auto m = Manager::open(kManagerConnect);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->open_service("Svc", kServiceQueryStatus).has_value());
  EXPECT_EQ(m->open_service("Svc", kServiceStop).error().code, kErrorAccessDenied);
}

// A name that differs only in case is refused with the OS message of error 1073, and open finds
// the service whatever case is used.
TEST_F(StandInManager, NamesAreUniqueWithoutRegardToCase) {
  auto m = admin();
  create(m, 0);
  auto again = m.create_service(named("SVC"), 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "The specified service already exists. (os error 1073)");
  EXPECT_TRUE(m.open_service("svc", 0).has_value());
  EXPECT_EQ(m.open_service("Nope", 0).error().code, kErrorServiceDoesNotExist);
}

// Stopping a stopped service and starting a running one each fail with their own code; the calls
// that succeed change what query_state reports.
TEST_F(StandInManager, StartAndStopRecordTheState) {
  auto m = admin();
  const auto s = create(m, kServiceStart | kServiceStop | kServiceQueryStatus);
  EXPECT_EQ(s.stop().error().code, kErrorServiceNotActive);
  ASSERT_TRUE(s.start().has_value());
  EXPECT_EQ(s.query_state().value(), kStateRunning);
  EXPECT_EQ(s.start().error().code, kErrorServiceAlreadyRunning);
  ASSERT_TRUE(s.stop().has_value());
  EXPECT_EQ(s.query_state().value(), kStateStopped);
}

// With ignores_stop set, stop succeeds but the state stays running, so remove can only mark the
// service.
TEST_F(StandInManager, RunningServiceIsMarkedForDeletionAndGoesWhenItStops) {
  auto m = admin();
  const auto s = create(m, kServiceStart | kServiceStop | kServiceQueryStatus | kDelete);
  ASSERT_TRUE(s.start().has_value());
  set_stand_in_for_tests(StandInForTests{.caller_is_admin = std::nullopt, .ignores_stop = true});
  ASSERT_TRUE(s.stop().has_value());
  EXPECT_EQ(s.query_state().value(), kStateRunning);
  ASSERT_TRUE(s.remove().has_value());
  // While marked, creating the same name and a second remove both fail with the marked-for-delete
  // code.
  EXPECT_EQ(m.create_service(named("Svc"), 0).error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(s.remove().error().code, kErrorServiceMarkedForDelete);

  // With stops obeyed again, the next stop ends the marked service and it is gone.
  set_stand_in_for_tests(std::nullopt);
  ASSERT_TRUE(s.stop().has_value());
  EXPECT_EQ(m.open_service("Svc", 0).error().code, kErrorServiceDoesNotExist);
}

// The stored entry lacks the fields a service needs, so open and create both fail with the same
// code and the file is not rewritten.
TEST_F(StandInManager, DamagedStoreIsAnErrorAndStaysAsItWas) {
  fs::create_directories(store().parent_path());
  write_file(store(), R"({"services":[{"name":"Svc"}]})");
  auto m = admin();
  auto opened = m.open_service("Svc", 0);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, 13);
  EXPECT_EQ(m.create_service(named("New"), 0).error().code, 13);
  EXPECT_EQ(read_file(store()), R"({"services":[{"name":"Svc"}]})");
}

// --- the protected copy of the executable ------------------------------------------

struct Owned {
  uid_t uid;
  unsigned mode;
  ino_t inode;
};

// Reads the owner, the permission bits with setuid, setgid and sticky (st_mode & 07777), and the
// inode; the inode shows whether a file was kept in place or replaced.
Owned owned(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, static_cast<unsigned>(st.st_mode & 07777), st.st_ino};
}

// Runs only as root and writes a source with known bytes; folder_ lies under a Program Files
// folder that does not exist yet.
class ProgramCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the protected copy needs root";
    write_file(exe_, "program v1");
  }
  test::TempDir tmp_;
  fs::path exe_ = tmp_ / "zelk-remote";
  fs::path folder_ = tmp_ / "Program Files" / "Zelk Remote";
};

// The copy keeps the source's file name, is owned by root with mode 0755 in a 0755 folder, and the
// source is left where it was.
TEST_F(ProgramCopy, CopiesIntoARootOnlyFolder) {
  auto copy = install_program(exe_, folder_);
  ASSERT_TRUE(copy.has_value()) << copy.error().text();
  EXPECT_EQ(*copy, folder_ / "zelk-remote");
  EXPECT_EQ(read_file(*copy), "program v1");
  EXPECT_EQ(owned(*copy).uid, 0u);
  EXPECT_EQ(owned(*copy).mode, 0755u);
  EXPECT_EQ(owned(folder_).mode, 0755u);
  EXPECT_TRUE(fs::exists(exe_));
}

// A matching copy keeps its inode, so it is not rewritten.
TEST_F(ProgramCopy, SameCopyIsLeftAloneAndAnyOtherIsReplaced) {
  const auto copy = install_program(exe_, folder_).value();
  const auto first = owned(copy).inode;
  ASSERT_TRUE(install_program(exe_, folder_).has_value());
  EXPECT_EQ(owned(copy).inode, first);

  // Same bytes but changeable by others: replaced.
  fs::permissions(copy, fs::perms(0777));
  // Same bytes but mode 0777: replaced, and the copy is 0755 again.
  ASSERT_TRUE(install_program(exe_, folder_).has_value());
  EXPECT_EQ(owned(copy).mode, 0755u);

  write_file(exe_, "program v2");
  ASSERT_TRUE(install_program(exe_, folder_).has_value());
  EXPECT_EQ(read_file(copy), "program v2");
  // Running from the copy itself keeps it.
  ASSERT_TRUE(install_program(copy, folder_).has_value());
  EXPECT_EQ(read_file(copy), "program v2");
  // Exactly one entry remains, so no temporary file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// The folder and a planted file both belong to another account and the folder is writable by all;
// afterwards root owns the folder with 0755 and the copy holds the real bytes.
TEST_F(ProgramCopy, FolderOfAnotherAccountIsTakenOver) {
  fs::create_directories(folder_);
  ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);
  fs::permissions(folder_, fs::perms(0777));
  write_file(folder_ / "zelk-remote", "planted");
  ASSERT_EQ(::chown((folder_ / "zelk-remote").c_str(), kNobody, kNobody), 0);

  auto copy = install_program(exe_, folder_);
  ASSERT_TRUE(copy.has_value()) << copy.error().text();
  EXPECT_EQ(owned(folder_).uid, 0u);
  EXPECT_EQ(owned(folder_).mode, 0755u);
  EXPECT_EQ(read_file(*copy), "program v1");
  EXPECT_EQ(owned(*copy).uid, 0u);
}

// A parent folder that anyone may write to makes the install fail with EPERM.
TEST_F(ProgramCopy, FolderInsideOneOthersMayChangeIsRefused) {
  fs::create_directories(tmp_ / "Program Files");
  fs::permissions(tmp_ / "Program Files", fs::perms(0777));
  auto copy = install_program(exe_, folder_);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().code, EPERM);
}

// --- the owner of the protected data folder ----------------------------------------

TEST(SystemProtectedDirOwner, FolderOfAnotherAccountIsRefusedAndLeftAsItIs) {
  // A folder owned by another account is refused with EPERM and keeps its mode and owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  test::TempDir tmp;
  const auto dir = tmp / "Zelk Remote";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  auto made = win::create_protected_dir(dir);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, EPERM);
  EXPECT_EQ(owned(dir).mode, 0755u);
  EXPECT_EQ(owned(dir).uid, kNobody);

  // A link to it is no way around the rule.
  fs::create_directory_symlink(dir, tmp / "link");
  // Reaching the same folder through a directory symlink fails too.
  EXPECT_FALSE(win::create_protected_dir(tmp / "link").has_value());
}

}  // namespace
}  // namespace zelk::system::service_manager
