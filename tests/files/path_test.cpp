/*
 * Tests the policy that decides which paths on the remote PC a transfer or listing may use.
 * parse_path takes a path as the viewer sent it, together with the drive roots, and returns the
 * canonical path or a refusal. The refusal's text is compared exactly. The cases run over
 * MappedDrives, whose path() turns a Windows-style path into the text the file operations take.
 * Further tests cover case-folded comparison, links that lead out of an allowed folder, and the
 * helpers for the last component and for absolute paths.
 */
#include "files/path.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/mapped_drives.hpp"

namespace zelk::files {
namespace {

// The second case shows normalising: slashes become backslashes, the empty and "." components go,
// and the trailing separator is dropped. A ".." is refused outright rather than resolved, so
// "alice\..\bob" gives the full-path refusal, not the other-user one. Folders that do not exist
// yet, like "new\deeper", still resolve.
TEST(PathPolicy, ResolvesAllowedPathsAndRefusesTheRestOverMappedDrives) {
  test::MappedDrives drives;
  struct Case {
    std::string_view path;
    std::string_view resolved;  // empty when refused
    std::string_view refusal;
  };
  // The full-path refusal covers relative paths, drive-relative "C:x", UNC shares, "\\?\"-prefixed
  // paths and the empty string.
  const std::string full = "only full paths on the remote PC, like C:\\Users\\name\\Documents";
  // The reserved refusal covers device names in any case, with or without an extension or trailing
  // blank. It also covers stream suffixes after ':', control, wildcard and pipe characters, and
  // names ending in a dot or a space. "console.txt" and "COM0" pass, so a longer stem or the digit
  // 0 is no device.
  const std::string reserved = "a name that Windows reserves for devices or streams";
  const Case cases[] = {
      {"C:\\Users\\alice\\Documents\\a.txt", "C:\\Users\\alice\\Documents\\a.txt", ""},
      {"C:/Users/alice//./Documents/", "C:\\Users\\alice\\Documents", ""},
      {"C:\\Users\\alice\\new\\deeper\\f.txt", "C:\\Users\\alice\\new\\deeper\\f.txt", ""},
      {"C:\\Users\\Public\\Documents\\x.txt", "C:\\Users\\Public\\Documents\\x.txt", ""},
      {"D:\\data\\x", "D:\\data\\x", ""},
      {"C:\\Users\\bob\\x.txt", "", "another user's files"},
      {"C:\\Users\\x.txt", "", "another user's files"},
      {"C:\\Windows\\System32\\x.dll", "", "a Windows system folder"},
      {"C:\\Program Files\\App", "", "a Windows system folder"},
      {"C:\\ProgramData\\x", "", "a Windows system folder"},
      {"C:\\Users\\alice\\..\\bob\\x.txt", "", full},
      {"Documents\\x.txt", "", full},
      {"C:x.txt", "", full},
      {"\\\\server\\share\\x.txt", "", full},
      {"\\\\?\\C:\\Users\\alice\\x.txt", "", full},
      {"", "", full},
      {"Z:\\x", "", "not on a fixed drive"},
      {"C:\\Users\\alice\\CON", "", reserved},
      {"C:\\Users\\alice\\nul.txt", "", reserved},
      {"C:\\Users\\alice\\Com1.log", "", reserved},
      {"C:\\Users\\alice\\lpt9", "", reserved},
      {"C:\\Users\\alice\\aux .txt", "", reserved},
      {"C:\\Users\\alice\\a.txt:secret", "", reserved},
      {"C:\\Users\\alice\\a.txt::$DATA", "", reserved},
      {"C:\\Users\\alice\\a\x01z", "", reserved},
      {"C:\\Users\\alice\\a<b", "", reserved},
      {"C:\\Users\\alice\\what?", "", reserved},
      {"C:\\Users\\alice\\star*", "", reserved},
      {"C:\\Users\\alice\\pipe|", "", reserved},
      {"C:\\Users\\alice\\dot.", "", reserved},
      {"C:\\Users\\alice\\blank ", "", reserved},
      {"C:\\Users\\alice\\...", "", reserved},
      {"C:\\Users\\alice\\console.txt", "C:\\Users\\alice\\console.txt", ""},
      {"C:\\Users\\alice\\COM0", "C:\\Users\\alice\\COM0", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_path(drives.roots, drives.path(c.path));
    if (c.resolved.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.refusal) << c.path;
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().text();
      // An allowed path must resolve to exactly the mapped form of the expected canonical path.
      EXPECT_EQ(*got, drives.path(c.resolved)) << c.path;
    }
  }
  // At the root of any drive, mapped or not.
  for (const char* path : {"D:\\$RECYCLE.BIN\\x", "E:\\System Volume Information\\x"}) {
    auto got = parse_path(drives.roots, path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().text(), "a Windows system folder") << path;
  }
}

#ifdef _WIN32
// The canonical form of an existing path is the one the file system keeps:
// a name typed in another case comes back as it is stored. (Linux names
// differ by case.)
TEST(PathPolicy, ResolvesToTheStoredSpellingOfExistingNames) {
  test::MappedDrives drives;
  test::write_file(drives.native("C:\\Users\\alice\\Documents\\Report.TXT"), "x");
  auto got = parse_path(drives.roots, drives.path("C:\\users\\ALICE\\documents\\report.txt"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, drives.path("C:\\Users\\alice\\Documents\\Report.TXT"));
}
#endif

// path_allowed gives nullopt for an allowed path, otherwise the kind of refusal; components
// compare with ASCII case folded. path_under_root matches whole components: "alicex" is not under
// "alice". A root ending in "/" still matches, and a "\\?\" prefix or another drive letter never
// does.
TEST(PathPolicy, ComparesComponentsWithAsciiCaseFolded) {
  test::MappedDrives drives;
  EXPECT_EQ(path_allowed(drives.roots, drives.path("c:\\users\\ALICE\\documents")), std::nullopt);
  EXPECT_EQ(path_allowed(drives.roots, drives.path("C:\\USERS\\BOB")), PathRefusal::OtherUser);
  EXPECT_EQ(path_allowed(drives.roots, drives.path("C:\\windows")), PathRefusal::SystemFolder);
  EXPECT_TRUE(path_under_root("C:\\Users\\alice", "c:/users/"));
  EXPECT_TRUE(path_under_root("C:\\Users\\alice", "C:\\Users\\alice"));
  EXPECT_FALSE(path_under_root("C:\\Users\\alicex", "C:\\Users\\alice"));
  EXPECT_FALSE(path_under_root("\\\\?\\C:\\Users", "C:\\Users"));
  EXPECT_FALSE(path_under_root("D:\\Users", "C:\\"));
}

// Links are followed before the policy is applied. A link in alice's folder that leads to
// C:\Windows is refused as a system folder. One that leads off the mapped drives is refused as not
// on a fixed drive. The test is skipped where folder links cannot be made.
TEST(PathPolicy, RefusesALinkFromARootIntoASystemFolderOrOffTheDrives) {
  test::MappedDrives drives;
  if (!test::make_link(drives.native("C:\\Windows"), drives.native("C:\\Users\\alice\\link"), true)) {
    GTEST_SKIP() << "this system makes no folder links here";
  }
  test::TempDir outside;
  ASSERT_TRUE(test::make_link(outside.path(), drives.native("C:\\Users\\alice\\away"), true));
  auto into_system = parse_path(drives.roots, drives.path("C:\\Users\\alice\\link\\new.txt"));
  ASSERT_FALSE(into_system.has_value());
  EXPECT_EQ(into_system.error().text(), "a Windows system folder");
  auto off_drives = parse_path(drives.roots, drives.path("C:\\Users\\alice\\away\\new.txt"));
  ASSERT_FALSE(off_drives.has_value());
  EXPECT_EQ(off_drives.error().text(), "not on a fixed drive");
}

// A drive root has an empty last component, and "C:x" is not absolute because no separator follows
// the drive letter.
TEST(PathPolicy, NamesTheLastComponent) {
  EXPECT_EQ(last_component("C:\\Users\\alice\\report.pdf"), "report.pdf");
  EXPECT_EQ(last_component("C:\\"), "");
  EXPECT_TRUE(is_absolute_path("C:\\x"));
  EXPECT_FALSE(is_absolute_path("x\\y"));
  EXPECT_FALSE(is_absolute_path("C:x"));
}

}  // namespace
}  // namespace zelk::files
