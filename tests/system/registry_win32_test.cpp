/*
 * Tests `SystemRegistry` against the real Windows registry inside a key made for each test under
 * `HKEY_CURRENT_USER`. The fixture plants raw values with Win32 calls, and the tests read them
 * back through `SystemRegistry` and the `win` helpers. The destructor deletes the whole key tree.
 */
#include <string>

#include <gtest/gtest.h>

#include "system/registry_win32.hpp"
#include "system/win.hpp"

namespace zelk::system {
namespace {

using registry::SystemRegistry;

// A key of its own under HKEY_CURRENT_USER for each test, removed at the end,
// so that the tests never touch the machine's values.
class Win32Registry : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs and tests apart. `base_` is declared before
  // `hive_`, so it is built first.
  Win32Registry()
      : base_("Software\\ZelkRemoteTests\\" + std::to_string(::GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        hive_(HKEY_CURRENT_USER, base_) {}
  // `RegDeleteTreeW` removes the key together with every subkey and value below it.
  ~Win32Registry() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, win32::wide(base_).c_str()); }

  // This creates the subkey and any missing parents on each call. A failed `ASSERT` here returns
  // from `put` only, not from the test.
  void put(std::string_view subkey, std::string_view name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    const std::wstring path = win32::wide(base_ + "\\" + std::string(subkey));
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(::RegSetValueExW(key, win32::wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  void put_text(std::string_view subkey, std::string_view name, std::wstring_view text) {
    // The size counts the terminating null, so 63 characters take (63 + 1) * 2 = 128 bytes.
    put(subkey, name, REG_SZ, text.data(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

  std::string base_;
  SystemRegistry hive_;
};

TEST_F(Win32Registry, StringValuesReadBackAsTheirText) {
  put_text("A\\B", "Name", L"Zelk \u00e9t\u00e9 \U0001F600");
  auto text = hive_.read_string("A\\B", "Name");
  ASSERT_TRUE(text) << text.error().text();
  // Stored text may end in null units, so these are trimmed before comparing.
  std::u16string_view units = *text;
  while (!units.empty() && units.back() == u'\0') units.remove_suffix(1);
  EXPECT_EQ(units, u"Zelk \u00e9t\u00e9 \U0001F600");
  EXPECT_EQ(win::read_hklm_string(hive_, "A\\B", "Name"), "Zelk \u00e9t\u00e9 \U0001F600");
}

// A `REG_DWORD` read as text is `ERROR_UNSUPPORTED_TYPE`, and the helper turns that into
// `nullopt`.
TEST_F(Win32Registry, MissingOrMistypedStringsAreErrors) {
  const DWORD number = 7;
  put("K", "Number", REG_DWORD, &number, sizeof number);
  EXPECT_EQ(hive_.read_string("K", "Absent").error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hive_.read_string("NoSuchKey", "Name").error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hive_.read_string("K", "Number").error().code, ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(win::read_hklm_string(hive_, "K", "Number"), std::nullopt);
}

// 63 characters are the most that `read_hklm_string` keeps.
TEST_F(Win32Registry, TextsOf64CharactersAndMoreReadAsMissing) {
  put_text("K", "Max", std::wstring(63, L'x'));
  put_text("K", "TooLong", std::wstring(64, L'x'));
  EXPECT_EQ(win::read_hklm_string(hive_, "K", "Max"), std::string(63, 'x'));
  EXPECT_EQ(win::read_hklm_string(hive_, "K", "TooLong"), std::nullopt);
}

// Without a product name, the description is the build alone.
TEST_F(Win32Registry, OsDescriptionJoinsProductAndBuild) {
  put_text(win::kCurrentVersionKey, "CurrentBuildNumber", L"7601");
  EXPECT_EQ(win::os_description(hive_), "7601");
  put_text(win::kCurrentVersionKey, "ProductName", L"Windows 7 Professional");
  EXPECT_EQ(win::os_description(hive_), "Windows 7 Professional 7601");
  // White space is trimmed at the ends only.
  put_text(win::kCurrentVersionKey, "CurrentBuildNumber", L" 　");
  put_text(win::kCurrentVersionKey, "ProductName", L"	Windows  7");
  EXPECT_EQ(win::os_description(hive_), "Windows  7");
}

// Reading the value before any `set_dword` must fail.
TEST_F(Win32Registry, DwordsRoundTripAndLongerValuesFail) {
  auto key = hive_.create_key("Deep\\Er\\Key");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_FALSE((*key)->query_dword("Value"));
  ASSERT_TRUE((*key)->set_dword("Value", 0xA5A5'0001u));
  EXPECT_EQ((*key)->query_dword("Value").value_or(0), 0xA5A5'0001u);
  const unsigned char two[2] = {0x34, 0x12};
  put("Deep\\Er\\Key", "Short", REG_BINARY, two, sizeof two);
  // Two bytes, 0x34 then 0x12, read little-endian and zero-padded as 0x1234.
  EXPECT_EQ((*key)->query_dword("Short").value_or(0), 0x1234u);
  const unsigned char five[5] = {1, 2, 3, 4, 5};
  put("Deep\\Er\\Key", "Long", REG_BINARY, five, sizeof five);
  auto longer = (*key)->query_dword("Long");
  ASSERT_FALSE(longer);
  // The error code here is the `HRESULT` form of `ERROR_MORE_DATA`, not the bare Win32 code.
  EXPECT_EQ(longer.error().code, static_cast<int>(HRESULT_FROM_WIN32(ERROR_MORE_DATA)));
}

TEST_F(Win32Registry, AllowServiceSasSetsBitZeroAndKeepsTheOthers) {
  struct Case {
    std::optional<DWORD> before;
    DWORD after;
  };
  // The whole tree is deleted after each case, so a `nullopt` case starts with the value absent;
  // 0xF0 | 1 gives 0xF1.
  for (const Case c : {Case{std::nullopt, 1}, Case{2, 3}, Case{1, 1}, Case{0xF0, 0xF1}}) {
    auto key = hive_.create_key(win::kPolicySystemKey);
    ASSERT_TRUE(key);
    if (c.before) {
      ASSERT_TRUE((*key)->set_dword(win::kSoftwareSasValue, *c.before));
    }
    ASSERT_TRUE(win::allow_service_sas(hive_));
    EXPECT_EQ((*key)->query_dword(win::kSoftwareSasValue).value_or(0), c.after);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, win32::wide(base_).c_str());
  }
}

TEST(Win32MachineRegistry, OsDescriptionNamesTheSystem) {
  // Wine's fresh prefix says "Microsoft Windows 7 7601"; any Windows names itself.
  const std::string os = win::os_description();
  EXPECT_FALSE(os.empty());
  EXPECT_NE(os.find("Windows"), std::string::npos) << os;
}

}  // namespace
}  // namespace zelk::system
