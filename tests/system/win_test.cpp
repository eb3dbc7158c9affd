/*
 * Tests the POSIX builds of the win helpers: protected folders on a real temporary folder,
 * registry reads and the policy write against an in-memory hive, and the process queries against
 * the running process. FakeHklm stands for the hive: read_hklm_string and os_description read its
 * strings, while allow_service_sas creates the policy key through it and reads and writes DWORDs
 * through the FakeKey it returns. That key shares the hive's maps, so each write the code makes is
 * seen by the test.
 */
#include "system/win.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"
#include "system/registry.hpp"

namespace zelk::system::win {
namespace {

namespace fs = std::filesystem;

// An in-memory hive: string values by (subkey, name), DWORD results of the
// policy key by name, and a record of what was written. Owned by one test.
class FakeHklm final : public registry::Hklm {
 public:
  // Stored as UTF-16, as the registry holds them, so a test controls the length and any trailing
  // NULs.
  std::map<std::pair<std::string, std::string>, std::u16string> strings;
  // An entry may hold an error, so a value that exists but cannot be read can be tested.
  std::map<std::string, Result<std::uint32_t, OsError>> dwords;
  // When set, every create_key fails with it before anything is recorded.
  std::optional<OsError> create_error;
  // When set, every set_dword fails with it before anything is written.
  std::optional<OsError> set_error;
  // Each subkey passed to create_key, in call order.
  std::vector<std::string> created_keys;
  // Each set_dword as (name, value), in call order.
  std::vector<std::pair<std::string, std::uint32_t>> writes;

  Result<std::u16string, OsError> read_string(std::string_view subkey,
                                              std::string_view name) const override {
    auto it = strings.find({std::string(subkey), std::string(name)});
    // A missing value gives ENOENT.
    if (it == strings.end()) return fail(OsError{ENOENT, "not found"});
    return it->second;
  }

  Result<std::unique_ptr<registry::Key>, OsError> create_key(std::string_view subkey) override {
    if (create_error) return fail(*create_error);
    created_keys.emplace_back(subkey);
    // The key keeps a reference to this hive, so it must not outlive it.
    return std::make_unique<FakeKey>(*this);
  }

 private:
  class FakeKey final : public registry::Key {
   public:
    explicit FakeKey(FakeHklm& hive) : hive_(hive) {}
    Result<std::uint32_t, OsError> query_dword(std::string_view name) const override {
      auto it = hive_.dwords.find(std::string(name));
      if (it == hive_.dwords.end()) return fail(OsError{ENOENT, "not found"});
      // A stored error is returned as it is.
      return it->second;
    }
    Result<void, OsError> set_dword(std::string_view name, std::uint32_t value) override {
      if (hive_.set_error) return fail(*hive_.set_error);
      hive_.writes.emplace_back(std::string(name), value);
      // The write updates dwords too, so a later query sees the new value.
      hive_.dwords.insert_or_assign(std::string(name), value);
      return {};
    }

   private:
    FakeHklm& hive_;
  };
};

// --- create_protected_dir -------------------------------------------------

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Three missing levels are made, and the last one gets mode 0700 only.
TEST(SystemProtectedDir, CreatesMissingParentsOwnerOnly) {
  test::TempDir tmp;
  const auto dir = tmp / "a" / "b" / "Zelk Remote";
  ASSERT_TRUE(create_protected_dir(dir).has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), fs::perms::owner_all);
}

// A folder of mode 0755 that holds a file is set to 0700 without its contents being touched.
TEST(SystemProtectedDir, ExistingFolderIsClosedAndKeepsItsContents) {
  test::TempDir tmp;
  const auto dir = tmp / "data";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  test::write_file(dir / "identity.bin", "key");
  ASSERT_TRUE(create_protected_dir(dir).has_value());
  EXPECT_EQ(mode_of(dir), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(dir / "identity.bin"));
  // Applied on every call, not only when the folder is new.
  fs::permissions(dir, fs::perms(0777));
  ASSERT_TRUE(create_protected_dir(dir).has_value());
  EXPECT_EQ(mode_of(dir), fs::perms::owner_all);
}

// Through a symlink the mode is set on the folder it points to.
TEST(SystemProtectedDir, LinkToAFolderCountsAsTheFolder) {
  test::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::permissions(tmp / "real", fs::perms(0755));
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  ASSERT_TRUE(create_protected_dir(tmp / "link").has_value());
  EXPECT_EQ(mode_of(tmp / "real"), fs::perms::owner_all);
}

// A file in the folder's place gives EEXIST, with the OS text ending in the code, and the file
// stays.
TEST(SystemProtectedDir, FileInTheWayIsTheOsError) {
  test::TempDir tmp;
  test::write_file(tmp / "Zelk Remote", "not a folder");
  auto made = create_protected_dir(tmp / "Zelk Remote");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, EEXIST);
  EXPECT_THAT(made.error().text(), ::testing::EndsWith("(os error 17)"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "Zelk Remote"));

  // A path below a file gives ENOTDIR.
  auto below = create_protected_dir(tmp / "Zelk Remote" / "sub");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().code, ENOTDIR);
}

// --- read_hklm_string and os_description ------------------------------------

const std::string kKey(kCurrentVersionKey);

struct StringCase {
  const char* what;
  std::optional<std::u16string> stored;
  std::optional<std::string> expected;
};

class SystemReadHklmString : public ::testing::TestWithParam<StringCase> {};

// The value is stored only when the case gives one, so the missing case reads from an empty hive.
TEST_P(SystemReadHklmString, FollowsTheBufferLimit) {
  const auto& c = GetParam();
  FakeHklm hive;
  if (c.stored) hive.strings[{kKey, "ProductName"}] = *c.stored;
  EXPECT_EQ(read_hklm_string(hive, kCurrentVersionKey, "ProductName"), c.expected) << c.what;
}

// The cases agree with a limit of 64 UTF-16 units that counts a stored NUL: 63 characters fit with
// or without a NUL, 64 do not, and trailing NULs are dropped from what is returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemReadHklmString,
    ::testing::Values(
        StringCase{"missing", std::nullopt, std::nullopt},
        StringCase{"empty", u"", ""},
        StringCase{"63 characters fit", std::u16string(63, u'x'), std::string(63, 'x')},
        StringCase{"64 characters read as missing", std::u16string(64, u'x'), std::nullopt},
        StringCase{"63 characters stored with their NUL fit", std::u16string(63, u'x') + u'\0',
                   std::string(63, 'x')},
        StringCase{"64 characters stored with their NUL do not", std::u16string(64, u'x') + u'\0',
                   std::nullopt},
        StringCase{"trailing NULs are removed", std::u16string(u"ab\0\0", 4), "ab"},
        StringCase{"non-ASCII text is UTF-8", u"Windows\u00AE 7", "Windows\xC2\xAE 7"},
        StringCase{"an unpaired surrogate becomes U+FFFD", std::u16string{u'a', char16_t(0xD800)},
                   "a\xEF\xBF\xBD"}));

struct OsCase {
  const char* what;
  std::optional<std::u16string> product;
  std::optional<std::u16string> build;
  std::string expected;
};

class SystemOsDescription : public ::testing::TestWithParam<OsCase> {};

// Each part is trimmed, then the parts are joined by one space; a missing part leaves no stray
// space.
TEST_P(SystemOsDescription, JoinsProductAndBuild) {
  const auto& c = GetParam();
  FakeHklm hive;
  if (c.product) hive.strings[{kKey, "ProductName"}] = *c.product;
  if (c.build) hive.strings[{kKey, "CurrentBuildNumber"}] = *c.build;
  EXPECT_EQ(os_description(hive), c.expected) << c.what;
}

// A product of 64 characters is over the read limit and is treated like a missing one, leaving the
// build alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemOsDescription,
    ::testing::Values(
        OsCase{"product and build", u"Windows 7 Professional", u"7601", "Windows 7 Professional 7601"},
        OsCase{"product missing: build alone", std::nullopt, u"7601", "7601"},
        OsCase{"build missing: product alone", u"Windows 7 Ultimate", std::nullopt,
               "Windows 7 Ultimate"},
        OsCase{"both missing: empty", std::nullopt, std::nullopt, ""},
        OsCase{"white space at the ends goes, inside stays", u"\u3000 Windows 7\u00A0", u"7601\t\r\n",
               "Windows 7\xC2\xA0 7601"},
        OsCase{"a product of 64 characters counts as missing", std::u16string(64, u'W'), u"7601",
               "7601"}));

// --- allow_service_sas ------------------------------------------------------

struct SasCase {
  const char* what;
  std::optional<Result<std::uint32_t, OsError>> stored;
  std::optional<std::uint32_t> written;  // nothing: no write
};

class SystemAllowServiceSas : public ::testing::TestWithParam<SasCase> {};

// The policy key is created once every time; a write is made only when bit 0 is clear, and it
// writes the old value with bit 0 set, so 2 becomes 3 and 0x80000010 becomes 0x80000011.
TEST_P(SystemAllowServiceSas, SetsOnlyBitZeroAndOnlyWhenUnset) {
  const auto& c = GetParam();
  FakeHklm hive;
  if (c.stored) hive.dwords.emplace(std::string(kSoftwareSasValue), *c.stored);
  ASSERT_TRUE(allow_service_sas(hive).has_value()) << c.what;
  EXPECT_THAT(hive.created_keys, ::testing::ElementsAre(std::string(kPolicySystemKey)));
  if (c.written) {
    EXPECT_THAT(hive.writes, ::testing::ElementsAre(std::pair(std::string(kSoftwareSasValue), *c.written)))
        << c.what;
  } else {
    EXPECT_TRUE(hive.writes.empty()) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemAllowServiceSas,
    ::testing::Values(
        SasCase{"absent: written as 1", std::nullopt, 1u},
        SasCase{"0: written as 1", 0u, 1u},
        SasCase{"2: written as 3", 2u, 3u},
        SasCase{"1: untouched", 1u, std::nullopt},
        SasCase{"3: untouched", 3u, std::nullopt},
        SasCase{"other bits are kept", 0x80000010u, 0x80000011u},
        SasCase{"unreadable counts as 0", Result<std::uint32_t, OsError>(fail(OsError{75, "too long"})),
                1u}));

// A failed create is returned with no write; a failed set_dword is returned as the function's
// error.
TEST(SystemAllowServiceSasErrors, KeyAndWriteFailuresAreReturned) {
  FakeHklm no_key;
  no_key.create_error = OsError{EACCES, "Permission denied"};
  auto opened = allow_service_sas(no_key);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, EACCES);
  EXPECT_TRUE(no_key.writes.empty());

  FakeHklm read_only;
  read_only.set_error = OsError{EROFS, "Read-only file system"};
  auto written = allow_service_sas(read_only);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, EROFS);
}

// --- the process ------------------------------------------------------------

TEST(SystemProcessAccount, SidIsTheEffectiveUser) {
  // Here the SID is the effective uid in four bytes, lowest first: uid 1000 (0x3E8) gives 0xE8,
  // 0x03, 0, 0.
  const auto sid = process_user_sid();
  ASSERT_TRUE(sid.has_value());
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  EXPECT_THAT(*sid, ::testing::ElementsAre(uid & 0xFF, (uid >> 8) & 0xFF, (uid >> 16) & 0xFF, uid >> 24));
  // LocalSystem means root on this platform.
  const auto local_system = is_local_system();
  ASSERT_TRUE(local_system.has_value());
  EXPECT_EQ(*local_system, ::geteuid() == 0);
}

TEST(SystemProcessUsage, CountsCpuTimeAndPeakMemory) {
  const auto before = process_usage();
  // Touch 32 MiB so that the peak is at least that, whatever ran before.
  constexpr std::size_t kBytes = 32u << 20;
  // One write per 4096-byte page touches every page; volatile keeps the writes from being dropped.
  auto block = std::make_unique<volatile char[]>(kBytes);
  for (std::size_t i = 0; i < kBytes; i += 4096) block[i] = 1;
  // Work until the clock of this process moves; bounded so a broken reading fails.
  volatile std::uint64_t sink = 0;
  ProcessUsage after = process_usage();
  // At most 100000 rounds of 100000 steps, stopping once the CPU time moves, so a clock that never
  // moves ends the loop and fails below.
  for (int round = 0; round < 100000 && after.cpu_time <= before.cpu_time; ++round) {
    for (int i = 0; i < 100000; ++i) sink = sink * 31 + i;
    after = process_usage();
  }
  EXPECT_GT(after.cpu_time, before.cpu_time);
  EXPECT_GT(after.cpu_time.count(), 0);
  // The peak covers at least the 32 MiB touched.
  EXPECT_GE(after.peak_working_set, kBytes);
  EXPECT_GE(after.peak_working_set, before.peak_working_set);
}

// Both ends of a real pipe close; -1 fails with EBADF, returned as the bare errno value.
TEST(SystemCloseHandle, ClosesOrGivesTheBareCode) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(close_handle(fds[0]).has_value());
  EXPECT_TRUE(close_handle(fds[1]).has_value());
  const auto bad = close_handle(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), EBADF);
}

}  // namespace
}  // namespace zelk::system::win
