/*
 * Tests the Linux named event, whose objects live as FIFOs in one folder that each fixture test
 * moves into a temporary directory. `create` makes the folder and FIFO with owner-only modes and
 * holds the event. `open` reaches the event only while some creator still holds it. An opened
 * handle may only set the event. Each set wakes one waiter once, after which the event resets
 * itself.
 */
#ifdef __linux__

#include "system/named_event.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <semaphore>
#include <thread>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/files.hpp"
#include "system/named_event_linux.hpp"
#include "system/win.hpp"

namespace zelk::system::named_event {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Long enough never to be reached when the event works; the waits below end
// as soon as the event is set.
constexpr milliseconds kNoHang{30000};

// Members are initialised in the order they are declared, so `run_` can use `tmp_` and `redirect_`
// can use `run_`. `run_` does not exist yet, so tests can check what `create` makes.
class NamedEventTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  fs::path run_ = tmp_ / "run";
  ScopedObjectDir redirect_{run_};
};

// Without the fixture's redirect, the folder is the fixed machine path.
TEST(NamedEventDir, MachineFolderIsRootsRunFolder) { EXPECT_EQ(object_dir(), "/run/zelk-remote/events"); }

TEST_F(NamedEventTest, OpeningAMissingEventFailsAndCreatesNothing) {
  auto opened = NamedEvent::open(win::kSasEventName);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, ENOENT);
  // A failed open makes no folder either.
  EXPECT_FALSE(fs::exists(run_));

  // With the folder present, the failure still leaves nothing behind in it.
  fs::create_directory(run_);
  const auto signalled = win::signal_sas_event();
  ASSERT_FALSE(signalled.has_value());
  EXPECT_EQ(signalled.error().code, ENOENT);
  EXPECT_TRUE(fs::is_empty(run_));
}

// The handle is destroyed at the closing brace, before the signal.
TEST_F(NamedEventTest, AnEventNobodyHoldsAnyMoreIsMissing) {
  { ASSERT_TRUE(NamedEvent::create(win::kSasEventName).has_value()); }
  // The FIFO stays behind, but with no holder there is no event.
  const auto signalled = win::signal_sas_event();
  ASSERT_FALSE(signalled.has_value());
  EXPECT_EQ(signalled.error().code, ENOENT);
}

TEST_F(NamedEventTest, CreatorOnlyAccess) {
  auto event = NamedEvent::create(win::kSasEventName);
  ASSERT_TRUE(event.has_value());
  // `owner_all` is 0700 on the folder, and the FIFO below is 0600.
  EXPECT_EQ(fs::status(run_).permissions() & fs::perms::mask, fs::perms::owner_all);
  const auto fifo = run_ / "ZelkRemoteSas";
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(fifo).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(NamedEventTest, SetWaitAndAutoReset) {
  auto event = NamedEvent::create(win::kSasEventName);
  ASSERT_TRUE(event.has_value());
  // A zero timeout polls; an unset event gives `false`, not an error.
  EXPECT_EQ(event->wait(milliseconds(0)), false);

  ASSERT_TRUE(win::signal_sas_event().has_value());
  EXPECT_EQ(event->wait(milliseconds(0)), true);
  EXPECT_EQ(event->wait(milliseconds(0)), false) << "the wait resets the event";

  // Settings that meet no waiter set the one event once.
  auto setter = NamedEvent::open("Global\\ZelkRemoteSas");
  ASSERT_TRUE(setter.has_value());
  // Two sets with no waiter between them count as one.
  ASSERT_TRUE(setter->set().has_value());
  ASSERT_TRUE(setter->set().has_value());
  EXPECT_EQ(event->wait(milliseconds(0)), true);
  EXPECT_EQ(event->wait(milliseconds(0)), false);
}

// The semaphore lets the setter signal only once per round. All 50 waits then succeed, and the
// last poll shows that no extra set is left over.
TEST_F(NamedEventTest, EachSetFromAnotherThreadWakesTheWaiterOnce) {
  auto event = NamedEvent::create(win::kSasEventName);
  ASSERT_TRUE(event.has_value());
  constexpr int kRounds = 50;
  std::binary_semaphore go{0};
  int failures = 0;
  std::thread setter([&] {
    for (int i = 0; i < kRounds; ++i) {
      go.acquire();
      // `failures` is written only on the setter thread and read after `join`, so the two threads
      // never touch it at once.
      if (!win::signal_sas_event()) ++failures;
    }
  });
  int woken = 0;
  for (int i = 0; i < kRounds; ++i) {
    go.release();
    if (event->wait(kNoHang) == true) ++woken;
  }
  setter.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(woken, kRounds);
  EXPECT_EQ(event->wait(milliseconds(0)), false);
}

// Creating a name that is already held succeeds and shares that event.
TEST_F(NamedEventTest, ASecondCreatorJoinsTheEvent) {
  auto first = NamedEvent::create(win::kSasEventName);
  auto second = NamedEvent::create(win::kSasEventName);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(win::signal_sas_event().has_value());
  // One setting releases one of the two waiters.
  const bool a = first->wait(milliseconds(0)).value_or(false);
  const bool b = second->wait(milliseconds(0)).value_or(false);
  // `value_or(false)` counts an error as not woken, so exactly one of `a` and `b` is true.
  EXPECT_NE(a, b);
  // The first holder leaving does not end the event.
  first = std::move(second);
  ASSERT_TRUE(win::signal_sas_event().has_value());
  EXPECT_EQ(first->wait(kNoHang), true);
}

TEST_F(NamedEventTest, OtherAccountsAreDenied) {
  // Only root can switch to another uid and back.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  auto event = NamedEvent::create(win::kSasEventName);
  ASSERT_TRUE(event.has_value());
  int code = 0;
  // The raw syscall changes this thread's credentials only (glibc's wrapper
  // would change every thread's); the saved uid 0 lets it change back.
  std::thread other([&] {
    // The arguments set the effective uid to 65534 and leave the real and saved uids alone. `-1`
    // in `code` marks a syscall failure, so it is never mistaken for `EACCES`.
    if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) {
      code = -1;
      return;
    }
    auto opened = NamedEvent::open(win::kSasEventName);
    code = opened ? 0 : opened.error().code;
    ::syscall(SYS_setresuid, -1, 0, -1);
  });
  other.join();
  EXPECT_EQ(code, EACCES);
  // The denied open set nothing.
  EXPECT_EQ(event->wait(milliseconds(0)), false);
}

TEST_F(NamedEventTest, OpenedHandlesOnlySetAndBadNamesFail) {
  // Names other than the SAS one work too.
  auto event = NamedEvent::create("Other");
  ASSERT_TRUE(event.has_value());
  auto setter = NamedEvent::open("Other");
  ASSERT_TRUE(setter.has_value());
  // A handle from `open` may not wait, and the refusal is `EACCES`.
  const auto waited = setter->wait(milliseconds(0));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code, EACCES);
  // Each bad name gives `EINVAL` from both `open` and `create`.
  for (const char* bad : {"", "Global\\", "a/b", "Local\\x", ".."}) {
    EXPECT_EQ(NamedEvent::open(bad).error().code, EINVAL) << bad;
    EXPECT_EQ(NamedEvent::create(bad).error().code, EINVAL) << bad;
  }
}

}  // namespace
}  // namespace zelk::system::named_event

#endif  // __linux__
