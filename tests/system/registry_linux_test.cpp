/*
 * Tests the Linux `FileRegistry` against a temporary root. It answers only two values of the
 * current-version key, both taken from an os-release file. Other keys live in a store folder: a
 * key path becomes lower-case folders, and each value is a `.value` file of raw little-endian
 * bytes. The tests plant files directly and read them back both through the registry and from
 * disk.
 */
#ifdef __linux__

#include "system/registry_linux.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/files.hpp"
#include "system/scoped_env.hpp"
#include "system/win.hpp"

namespace zelk::system::registry {
namespace {

namespace fs = std::filesystem;

// Every os-release test reads under this key.
constexpr std::string_view kVersionKey = win::kCurrentVersionKey;

using test::read_file;

// Writes a file of the fake root, making the folders above it first.
void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  test::write_file(path, text);
}

// `root_` stands for `/`, so os-release paths are joined under it. `hive_` is declared after
// `root_` so that it is built from an existing path.
class RegistryOsRelease : public ::testing::Test {
 protected:
  test::TempDir root_;
  FileRegistry hive_{FileRegistry::Paths{.root = root_.path(), .store = root_ / "store"}};
};

// `NAME` becomes `ProductName` and `VERSION_ID` becomes `CurrentBuildNumber`; `PRETTY_NAME` is not
// used. The description joins the two with a space: "Debian GNU/Linux" + " " + "12".
TEST_F(RegistryOsRelease, NameAndVersionIdStandForProductAndBuild) {
  put_file(root_ / "etc/os-release",
             "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
             "NAME=\"Debian GNU/Linux\"\n"
             "VERSION_ID=\"12\"\n"
             "ID=debian\n");
  EXPECT_EQ(hive_.read_string(kVersionKey, "ProductName"), u"Debian GNU/Linux");
  EXPECT_EQ(hive_.read_string(kVersionKey, "CurrentBuildNumber"), u"12");
  EXPECT_EQ(win::os_description(hive_), "Debian GNU/Linux 12");
  // Registry names do not depend on case.
  EXPECT_EQ(hive_.read_string("software\\microsoft\\windows nt\\currentversion", "productname"),
            u"Debian GNU/Linux");
}

TEST_F(RegistryOsRelease, ShellQuotingIsUndone) {
  struct Case {
    const char* line;
    std::u16string expected;
  };
  for (const auto& c : {
           Case{"NAME=\"Say \\\"hi\\\" for \\$5 \\\\ \\`x\\`\"", u"Say \"hi\" for $5 \\ `x`"},
           Case{"NAME='single $quoted'", u"single $quoted"},
           Case{"NAME=bare\\ word", u"bare word"},
           Case{"NAME=\"crlf\"\r", u"crlf"},
           Case{"NAME=\"Gr\xC3\xBC\xC3\x9F OS\"", u"Gr\u00FC\u00DF OS"},
       }) {
    // The comment line and blank line ahead of each case must be skipped.
    put_file(root_ / "etc/os-release", std::string("# comment\n\n") + c.line + "\n");
    EXPECT_EQ(hive_.read_string(kVersionKey, "ProductName"), c.expected) << c.line;
  }
}

// The last `NAME` counts, and `VERSION_ID_LIKE` is not taken for `VERSION_ID`, because the name
// must be followed directly by `=`.
TEST_F(RegistryOsRelease, LaterAssignmentWinsAndOthersAreNotMatched) {
  put_file(root_ / "etc/os-release", "NAME=first\nVERSION_ID_LIKE=9\nNAME=second\nVERSION_ID=7601\n");
  EXPECT_EQ(hive_.read_string(kVersionKey, "ProductName"), u"second");
  EXPECT_EQ(hive_.read_string(kVersionKey, "CurrentBuildNumber"), u"7601");
}

// `usr/lib/os-release` is read when `etc/os-release` is absent. A file without `NAME` still gives
// "Linux", but a missing `VERSION_ID` is `ENOENT`, so the description is the product alone.
TEST_F(RegistryOsRelease, UsrLibIsTheFallbackAndNameHasItsDefault) {
  put_file(root_ / "usr/lib/os-release", "ID=plain\n");
  EXPECT_EQ(hive_.read_string(kVersionKey, "ProductName"), u"Linux");
  const auto build = hive_.read_string(kVersionKey, "CurrentBuildNumber");
  ASSERT_FALSE(build.has_value());
  EXPECT_EQ(build.error().code, ENOENT);
  EXPECT_EQ(win::os_description(hive_), "Linux");
}

// The "Linux" default needs some os-release file; with none, every value is `ENOENT` and the
// description is empty.
TEST_F(RegistryOsRelease, NoFileNoValues) {
  EXPECT_EQ(hive_.read_string(kVersionKey, "ProductName").error().code, ENOENT);
  EXPECT_EQ(win::os_description(hive_), "");
}

// Other names under the version key, and the version names under another key, are missing.
TEST_F(RegistryOsRelease, OnlyTheTwoVersionValuesExist) {
  put_file(root_ / "etc/os-release", "NAME=x\nVERSION_ID=1\nID=x\n");
  EXPECT_EQ(hive_.read_string(kVersionKey, "ID").error().code, ENOENT);
  EXPECT_EQ(hive_.read_string(win::kPolicySystemKey, "ProductName").error().code, ENOENT);
}

// A 64-character name is dropped by `os_description`, leaving only the build.
TEST_F(RegistryOsRelease, LongProductNameReadsAsMissing) {
  put_file(root_ / "etc/os-release", "NAME=\"" + std::string(64, 'L') + "\"\nVERSION_ID=12\n");
  EXPECT_EQ(win::os_description(hive_), "12");
}

// `policy_dir_` is `kPolicySystemKey` as the store holds it: lower case, with one folder per
// backslash-separated part.
class RegistryStore : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  FileRegistry hive_{FileRegistry::Paths{.root = tmp_.path(), .store = tmp_ / "store"}};
  fs::path policy_dir_ = tmp_ / "store/software/microsoft/windows/currentversion/policies/system";
};

TEST_F(RegistryStore, CreateKeyMakesTheFoldersAndAbsentValuesAreErrors) {
  auto key = hive_.create_key(win::kPolicySystemKey);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(fs::is_directory(policy_dir_));
  // A key that exists without the value reports `ENOENT`.
  const auto absent = (*key)->query_dword(win::kSoftwareSasValue);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().code, ENOENT);
}

// The block closes the key before a second instance reads the file. The file name is the
// lower-cased value name plus `.value`, and it holds the low byte first.
TEST_F(RegistryStore, DwordRoundTripsAsFourLittleEndianBytes) {
  {
    auto key = hive_.create_key(win::kPolicySystemKey);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE((*key)->set_dword(win::kSoftwareSasValue, 0x01020304u).has_value());
  }
  EXPECT_EQ(read_file(policy_dir_ / "softwaresasgeneration.value"), std::string("\x04\x03\x02\x01", 4));
  // Another instance over the same store, names in other capitals.
  FileRegistry again(FileRegistry::Paths{.root = tmp_.path(), .store = tmp_ / "store"});
  auto key = again.create_key("Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
  ASSERT_TRUE(key.has_value());
  // Key and value names in other capitals reach the same files.
  EXPECT_EQ((*key)->query_dword("softwareSASgeneration"), 0x01020304u);
  // Nothing but the value is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(policy_dir_), fs::directory_iterator()), 1);
}

// One byte `\x02` is padded with zeros to 2. Five bytes are refused with `EOVERFLOW`, even though
// the extra byte is zero.
TEST_F(RegistryStore, ShortDataIsZeroPaddedLongDataIsAnError) {
  auto key = hive_.create_key(win::kPolicySystemKey);
  ASSERT_TRUE(key.has_value());
  put_file(policy_dir_ / "short.value", std::string("\x02", 1));
  EXPECT_EQ((*key)->query_dword("Short"), 2u);
  put_file(policy_dir_ / "long.value", std::string("\x01\x00\x00\x00\x00", 5));
  const auto long_value = (*key)->query_dword("Long");
  ASSERT_FALSE(long_value.has_value());
  EXPECT_EQ(long_value.error().code, EOVERFLOW);
}

// `allow_service_sas` ORs in bit 0: an absent value becomes 1, and a stored 2 becomes 3.
TEST_F(RegistryStore, AllowServiceSasEndToEnd) {
  ASSERT_TRUE(win::allow_service_sas(hive_).has_value());
  EXPECT_EQ(read_file(policy_dir_ / "softwaresasgeneration.value"), std::string("\x01\x00\x00\x00", 4));
  put_file(policy_dir_ / "softwaresasgeneration.value", std::string("\x02\x00\x00\x00", 4));
  ASSERT_TRUE(win::allow_service_sas(hive_).has_value());
  EXPECT_EQ(read_file(policy_dir_ / "softwaresasgeneration.value"), std::string("\x03\x00\x00\x00", 4));
}

// A `..` part, an empty part from a doubled backslash, and a forward slash are each `EINVAL`. A
// store path that is a file gives `ENOTDIR`.
TEST_F(RegistryStore, BadNamesAndBlockedStoreFail) {
  EXPECT_EQ(hive_.create_key("Software\\..\\x").error().code, EINVAL);
  EXPECT_EQ(hive_.create_key("Software\\\\x").error().code, EINVAL);
  EXPECT_EQ(hive_.create_key("a/b").error().code, EINVAL);
  put_file(tmp_ / "blocked", "a file");
  FileRegistry blocked(FileRegistry::Paths{.root = tmp_.path(), .store = tmp_ / "blocked"});
  EXPECT_EQ(blocked.create_key(win::kPolicySystemKey).error().code, ENOTDIR);
}

// With no store given, the folder comes from the `ProgramData` variable; `env` puts the variable
// back when the test ends.
TEST(RegistryMachine, StoreDefaultsToTheMachineDataFolder) {
  test::TempDir tmp;
  testing::ScopedEnv env;
  env.set("ProgramData", tmp.path().string());
  FileRegistry hive(FileRegistry::Paths{.root = tmp.path(), .store = std::nullopt});
  ASSERT_TRUE(hive.create_key(win::kPolicySystemKey).has_value());
  EXPECT_TRUE(fs::is_directory(
      tmp / "Zelk Remote/registry/software/microsoft/windows/currentversion/policies/system"));
}

}  // namespace
}  // namespace zelk::system::registry

#endif  // __linux__
