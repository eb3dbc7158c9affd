/*
 * Tests the Windows builds of the system helpers against the OS, or Wine: protected folders and
 * their access lists, the process account and usage, handle closing, the SAS named event, the
 * machine data folder, environment reads, folder creation, whole-file stores and appended log
 * lines. Where Wine lacks a feature, a test runs its portable checks and then stops at
 * ZELK_SKIP_UNDER_WINE. Tests that set environment variables do so for the whole process and
 * remove or restore them at the end.
 */
#include "system/win32_support.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "support/files.hpp"
#include "support/sas_event_lock.hpp"
#include "support/wine.hpp"
#include "system/append_file.hpp"
#include "system/env.hpp"
#include "system/fs.hpp"
#include "system/named_event.hpp"
#include "system/plain_file.hpp"
#include "system/win.hpp"

namespace zelk::system {
namespace {

// The folder's access list as SDDL text.
std::string dacl_of(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Only the DACL is asked for; the descriptor is freed by LocalMemory and a failed read or
  // conversion gives placeholder text.
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return "(unreadable)";
  }
  const win32::LocalMemory owned(descriptor);
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr)) {
    return "(unconvertible)";
  }
  const win32::LocalMemory owned_text(text);
  return win32::narrow(text);
}

// The loop runs create_protected_dir on a fresh path with missing parents, on the same path again,
// and on a folder that already inherited entries; afterwards both must carry exactly the protected
// list, so inherited entries are replaced, not added to.
TEST(Win32ProtectedDir, NewAndExistingFoldersGetExactlyTheProtectedList) {
  test::TempDir temp;
  const auto fresh = temp / "a" / "b" / "Zelk Remote";
  const auto existing = temp / "existing";
  ASSERT_TRUE(std::filesystem::create_directory(existing));
  // New, the same again, and one that was there with inherited entries.
  for (const auto& folder : {fresh, fresh, existing}) {
    auto made = win::create_protected_dir(folder);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
  ZELK_SKIP_UNDER_WINE("Wine keeps no file access lists: the folders keep Wine's default list");
  EXPECT_EQ(dacl_of(fresh), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(dacl_of(existing), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

// A file of that name gives ERROR_ALREADY_EXISTS, and a path below it fails as well.
TEST(Win32ProtectedDir, AFileOfThatNameIsAnError) {
  test::TempDir temp;
  test::write_file(temp / "taken", "x");
  auto made = win::create_protected_dir(temp / "taken");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(win::create_protected_dir(temp / "taken" / "below"));
}

TEST(Win32Account, TheProcessSidIsAValidSid) {
  auto sid = win::process_user_sid();
  ASSERT_TRUE(sid) << sid.error().text();
  // The SID is valid and its stated length equals the bytes returned, so nothing trails it.
  ASSERT_GE(sid->size(), 8u);
  EXPECT_TRUE(::IsValidSid(sid->data()));
  EXPECT_EQ(::GetLengthSid(sid->data()), sid->size());
  auto system = win::is_local_system();
  ASSERT_TRUE(system);
  // The tests never run as LocalSystem, under Wine (one ordinary user) or not.
  EXPECT_FALSE(*system);
}

// Fifty million additions and an 8 MiB filled vector; the CPU time may stay the same but must be
// above zero.
TEST(Win32Usage, CpuTimeAndPeakWorkingSetGrow) {
  const auto before = win::process_usage();
  volatile std::uint64_t sink = 0;
  for (std::uint64_t i = 0; i < 50'000'000; ++i) sink = sink + i;
  std::vector<char> block(8 << 20, 1);
  const auto after = win::process_usage();
  EXPECT_GT(after.peak_working_set, 0u);
  EXPECT_GE(after.peak_working_set, before.peak_working_set);
  EXPECT_GE(after.cpu_time, before.cpu_time);
  EXPECT_GT(after.cpu_time.count(), 0);
}

TEST(Win32CloseHandle, ABadHandleGivesTheBareCode) {
  const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(win::close_handle(event));
  // Not the value just closed: another thread of the program (the static
  // libraries start some) may be given it again at once. Handle values are
  // small multiples of four, so this one names nothing.
  const HANDLE never_opened = reinterpret_cast<HANDLE>(std::uintptr_t{0x7ffffff0});
  // Closing a value that names no handle fails with ERROR_INVALID_HANDLE, returned as the bare
  // code.
  auto again = win::close_handle(never_opened);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ERROR_INVALID_HANDLE);
}

TEST(Win32SasEvent, OnlyTheServicesAccountMaySetTheEvent) {
  const test::SasEventLock lock;  // the service roles' test installs a service that holds it
  // The checks below need the event to have no other holder, so the lock must be held first.
  ASSERT_TRUE(lock.held());
  // No service here holds "Global\ZelkRemoteSas": nothing to ask, and
  // nothing is created by asking.
  auto lonely = win::signal_sas_event();
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().code, ERROR_FILE_NOT_FOUND);
  // The failed signal did not create the event: opening it still fails.
  EXPECT_FALSE(named_event::NamedEvent::open(win::kSasEventName));

  // Held by its creator, the event is closed to every account but
  // LocalSystem, which the tests never run as.
  auto event = named_event::NamedEvent::create(win::kSasEventName);
  ASSERT_TRUE(event) << event.error().text();
  auto denied = win::signal_sas_event();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ERROR_ACCESS_DENIED);
}

// Two settings with no waiter leave one signal: the first zero-time wait sees it and the second
// does not.
TEST(Win32SasEvent, TheCreatorsHandleWaitsForOneSetting) {
  auto event = named_event::NamedEvent::create("Local\\ZelkRemoteTestEvent");
  ASSERT_TRUE(event) << event.error().text();
  // value_or(true) makes a failed wait fail the check instead of passing as false.
  EXPECT_EQ(event->wait(std::chrono::milliseconds(0)).value_or(true), false);
  ASSERT_TRUE(event->set());
  ASSERT_TRUE(event->set());  // settings that meet no waiter merge
  EXPECT_EQ(event->wait(std::chrono::milliseconds(0)).value_or(false), true);
  EXPECT_EQ(event->wait(std::chrono::milliseconds(0)).value_or(true), false);
}

// With ProgramData set, the folder is under it; with the variable removed, C:\ProgramData is used.
TEST(Win32MachineDataDir, ProgramDataOrItsDefault) {
  // The variable is read at each call; the default is used when it is gone.
  const auto saved = env::var("ProgramData");
  ::SetEnvironmentVariableW(L"ProgramData", L"D:\\Data");
  EXPECT_EQ(win::machine_data_dir(), std::filesystem::path(L"D:\\Data\\Zelk Remote"));
  ::SetEnvironmentVariableW(L"ProgramData", nullptr);
  EXPECT_EQ(win::machine_data_dir(), std::filesystem::path(L"C:\\ProgramData\\Zelk Remote"));
  // The old value is put back only if there was one; otherwise the variable stays removed.
  if (saved) ::SetEnvironmentVariableW(L"ProgramData", win32::wide(*saved).c_str());
}

// Sets an empty, a non-ASCII, an unpaired-surrogate and a 5000-character value, then reads each
// back.
TEST(Win32Env, EmptyMissingAndUnpairedValues) {
  ::SetEnvironmentVariableW(L"ZELK_TEST_EMPTY", L"");
  ::SetEnvironmentVariableW(L"ZELK_TEST_TEXT", L"gr\u00fc\u00dfe \U0001F600");
  const wchar_t unpaired[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  ::SetEnvironmentVariableW(L"ZELK_TEST_UNPAIRED", unpaired);
  const std::wstring long_value(5000, L'v');
  ::SetEnvironmentVariableW(L"ZELK_TEST_LONG", long_value.c_str());

  EXPECT_EQ(env::var("ZELK_TEST_EMPTY"), "");
  EXPECT_EQ(env::var("ZELK_TEST_MISSING"), std::nullopt);
  EXPECT_EQ(env::var("ZELK_TEST_TEXT"), "gr\u00fc\u00dfe \U0001F600");
  // A 5000-character value comes back whole.
  EXPECT_EQ(env::var("ZELK_TEST_LONG"), std::string(5000, 'v'));
  // The unpaired surrogate survives (WTF-8) and makes the value no text.
  EXPECT_EQ(env::var("ZELK_TEST_UNPAIRED"), "a\xED\xA0\x80" "b");
  // var_unicode refuses the same value because it is not valid Unicode.
  EXPECT_EQ(env::var_unicode("ZELK_TEST_UNPAIRED"), std::nullopt);
  // A name holding '=' finds nothing even though ZELK_TEST_TEXT exists, and an empty name finds
  // nothing.
  EXPECT_EQ(env::var("ZELK_TEST_TEXT=X"), std::nullopt);
  EXPECT_EQ(env::var(""), std::nullopt);
  for (const wchar_t* name : {L"ZELK_TEST_EMPTY", L"ZELK_TEST_TEXT", L"ZELK_TEST_UNPAIRED", L"ZELK_TEST_LONG"}) {
    ::SetEnvironmentVariableW(name, nullptr);
  }
}

// Parents are made as needed, a folder that exists is no error, a trailing backslash is accepted,
// and a file in the way gives ERROR_ALREADY_EXISTS.
TEST(Win32Files, FoldersAreMadeWithTheirParents) {
  test::TempDir temp;
  EXPECT_TRUE(fs::create_dir_all(temp / "x" / "y" / "z"));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "x" / "y" / "z"));
  EXPECT_TRUE(fs::create_dir_all(temp / "x" / "y" / "z"));
  EXPECT_TRUE(fs::create_dir_all(temp.path().wstring() + L"\\trailing\\"));
  test::write_file(temp / "file", "x");
  EXPECT_EQ(fs::create_dir_all(temp / "file").error().code, ERROR_ALREADY_EXISTS);
}

TEST(Win32Files, WholeFilesAreCreatedReadAndReplaced) {
  test::TempDir temp;
  const auto path = temp / "store.json";
  // A missing file and a file under a missing folder both count as not found.
  auto missing = plain_file::read_all(path, 1024);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(plain_file::not_found(missing.error()));
  EXPECT_TRUE(plain_file::not_found(plain_file::read_all(temp / "no" / "file", 1024).error()));

  {
    auto made = plain_file::create_new(path);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->write_all("first"));
    // create_new refuses a file that exists.
    auto again = plain_file::create_new(path);
    ASSERT_FALSE(again);
    EXPECT_TRUE(plain_file::already_exists(again.error()));
    // Others may read it while it is open.
    EXPECT_EQ(plain_file::read_all(path, 1024).value_or(""), "first");
  }

  // replace_whole writes through the temporary path and leaves no temporary file.
  ASSERT_TRUE(plain_file::replace_whole(path, temp / "store.json.tmp", "second"));
  EXPECT_EQ(plain_file::read_all(path, 1024).value_or(""), "second");
  EXPECT_FALSE(std::filesystem::exists(temp / "store.json.tmp"));
  // create_or_truncate empties the file.
  auto truncated = plain_file::create_or_truncate(path);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(plain_file::read_all(path, 1024).value_or("?"), "");
}

TEST(Win32Files, StoresRefuseWhatIsNotAFileOfTheirSizeAndClearWhatAKilledWriteLeft) {
  test::TempDir temp;
  const auto path = temp / "store.json";
  test::write_file(path, std::string(100, 'x'));
  // The size limit is inclusive: 100 bytes read under a limit of 100 and are refused under 99 with
  // ERROR_FILE_TOO_LARGE.
  EXPECT_EQ(plain_file::read_all(path, 100).value_or(""), std::string(100, 'x'));
  auto large = plain_file::read_all(path, 99);
  ASSERT_FALSE(large);
  EXPECT_TRUE(plain_file::is_too_large(large.error()));
  EXPECT_EQ(large.error().code, ERROR_FILE_TOO_LARGE);

  // A device in a store's place is refused rather than read or written.
  EXPECT_EQ(plain_file::read_all("NUL", 100).error().code, 222);  // ERROR_BAD_FILE_TYPE
  EXPECT_EQ(plain_file::create_or_truncate("NUL").error().code, 222);
  // A folder in the store's place is refused too.
  EXPECT_FALSE(plain_file::read_all(temp.path(), 100));

  // A temporary file left by a killed write does not stop the replace and is gone afterwards.
  test::write_file(temp / "store.json.tmp", "half of a write that was killed");
  ASSERT_TRUE(plain_file::replace_whole(path, temp / "store.json.tmp", "new"));
  EXPECT_EQ(plain_file::read_all(path, 100).value_or(""), "new");
  EXPECT_FALSE(std::filesystem::exists(temp / "store.json.tmp"));
}

// A file whose last byte is not a newline first gets one, so the new line is never joined to a
// torn one.
TEST(Win32Files, AppendedLinesStartOnALineOfTheirOwn) {
  test::TempDir temp;
  const auto path = temp / "sessions.log";
  ASSERT_TRUE(append_file::append_line_bytes(path, "one\n"));
  ASSERT_TRUE(append_file::append_line_bytes(path, "two\n"));
  test::write_file(temp / "cut.log", "torn line");
  ASSERT_TRUE(append_file::append_line_bytes(temp / "cut.log", "three\n"));
  EXPECT_EQ(test::read_file(path), "one\ntwo\n");
  EXPECT_EQ(test::read_file(temp / "cut.log"), "torn line\nthree\n");
}

}  // namespace
}  // namespace zelk::system
