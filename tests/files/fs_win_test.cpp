/*
 * Tests the host's file operations against a mapped-drive tree that stands in for Windows drive
 * letters: listing roots and folders, preparing a receive into a part file, committing it,
 * refusing links, noticing changed sources, and honouring the grant, the console user and free
 * space. Each test builds on a FilesContext made from a shared grant flag, a blocking pool on a
 * local io_context and a roots source, then calls the fs_win functions and checks either the
 * result or the exact error text. A receive is always prepared first, and that result is later
 * committed, deleted or dropped, which frees its part file and its space claim.
 */
#include "files/fs_win.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "files/path.hpp"
#include "support/files.hpp"
#include "support/mapped_drives.hpp"

namespace zelk::files {
namespace {

// Each test gets fresh drives and its own context. Members are built in declaration order, so io_,
// allowed_ and drives_ exist before context_ is made from them.
class FileOperations : public ::testing::Test {
 protected:
  // The text the file operations take for a path on the mapped drives.
  std::string at(std::string_view path) const { return drives_.path(path); }

  // Every context from this helper shares allowed_, so a test that builds its own context still
  // sees the grant being withdrawn.
  std::shared_ptr<FilesContext> make_context(RootsSource source) {
    return std::make_shared<FilesContext>(allowed_, runtime::BlockingPool(io_.get_executor()), std::move(source));
  }

  boost::asio::io_context io_;
  // Starts granted; WithoutTheGrantOnlyDeletingWorks clears it after the context exists, so the
  // flag is read on each operation, not once.
  std::shared_ptr<std::atomic<bool>> allowed_ = std::make_shared<std::atomic<bool>>(true);
  test::MappedDrives drives_;
  std::shared_ptr<FilesContext> context_ = make_context(drives_.source());
};

TEST_F(FileOperations, ListsTheRootsDrivesFirst) {
  // An empty path asks for the roots, not a folder.
  auto roots = fs_win::list_folder(*context_, "");
  ASSERT_TRUE(roots.has_value()) << roots.error().text();
  std::vector<std::string> names;
  for (const auto& e : *roots) {
    names.push_back(e.name);
    EXPECT_TRUE(e.dir);
    EXPECT_FALSE(e.hidden);
  }
  // The two drives come first, then the user's Desktop and Documents, all as folders and none
  // hidden.
  EXPECT_EQ(names, (std::vector<std::string>{at("C:\\"), at("D:\\"), at("C:\\Users\\alice\\Desktop"),
                                             at("C:\\Users\\alice\\Documents")}));
}

TEST_F(FileOperations, ListsAFolderWithHiddenEntriesAndLinksAsNoFolders) {
  const auto docs = drives_.native("C:\\Users\\alice\\Documents");
  test::write_file(docs / "a.txt", "hello");
  test::write_file(docs / ".secret", "");
#ifdef _WIN32
  // Only Windows gets the hidden attribute; elsewhere the test expects the leading dot alone to
  // mark the file hidden.
  ASSERT_TRUE(::SetFileAttributesW((docs / ".secret").wstring().c_str(), FILE_ATTRIBUTE_HIDDEN));
#endif
  std::filesystem::create_directory(docs / "sub");
  // Making a link can fail without the needed privilege, so the expected count is 4 with the link
  // and 3 without it.
  const bool linked = test::make_link(docs / "sub", docs / "link", true);
  auto listed = fs_win::list_folder(*context_, at("C:\\Users\\alice\\Documents"));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::map<std::string, FileEntry> by_name;
  for (const auto& e : *listed) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), linked ? 4u : 3u);
  // Five bytes, from "hello".
  EXPECT_EQ(by_name["a.txt"].size, 5u);
  EXPECT_FALSE(by_name["a.txt"].dir);
  // A time counted in milliseconds since the epoch clears this bound, while one counted in seconds
  // would fall far short of it.
  EXPECT_GT(by_name["a.txt"].modified_ms, 1'600'000'000'000u);
  EXPECT_TRUE(by_name[".secret"].hidden);
  EXPECT_TRUE(by_name["sub"].dir);
  if (linked) {
    // The link points to a folder yet is not listed as one, so a viewer cannot walk through it.
    EXPECT_FALSE(by_name["link"].dir);
  }

  // Listing a file and opening a folder as a send source fail with fixed texts instead of
  // undefined behaviour.
  auto file = fs_win::list_folder(*context_, at("C:\\Users\\alice\\Documents\\a.txt"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "not a folder");
  auto folder = fs_win::open_source_file(*context_, at("C:\\Users\\alice\\Documents"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "access denied");
}

TEST_F(FileOperations, PreparesAReceiveIntoDownloadsAndRefusesWhatIsThere) {
  // A bare name with no drive lands in the profile's Downloads. The part file, named target plus
  // ".zelk-part", is created right away.
  auto bare = fs_win::prepare_receive(*context_, "a.txt", 3, 0, false);
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_EQ(bare->target, at("C:\\Users\\alice\\Downloads\\a.txt"));
  EXPECT_EQ(bare->part, at("C:\\Users\\alice\\Downloads\\a.txt.zelk-part"));
  EXPECT_TRUE(std::filesystem::exists(drives_.native("C:\\Users\\alice\\Downloads\\a.txt.zelk-part")));

  // The part file is held: a second receive of the same target is refused.
  auto second = fs_win::prepare_receive(*context_, at("C:\\Users\\alice\\Downloads\\a.txt"), 3, 0, true);
  // Even with replace set, the open part file from the first receive blocks a second writer to the
  // same target.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "another transfer is writing this file");
  // Closing the handle releases the part file for later receives.
  bare->file.close();

  // A folder at the target is refused even when replacing is allowed.
  auto onto_folder = fs_win::prepare_receive(*context_, at("C:\\Users\\alice\\Documents"), 1, 0, true);
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error().text(), "already there");
  test::write_file(drives_.native("C:\\Users\\alice\\Documents\\b.txt"), "old");
  auto kept = fs_win::prepare_receive(*context_, at("C:\\Users\\alice\\Documents\\b.txt"), 1, 0, false);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().text(), "already there");
  // Missing parent folders on the way to the target are created.
  auto deep = fs_win::prepare_receive(*context_, at("D:\\new\\deeper\\c.txt"), 1, 0, false);
  ASSERT_TRUE(deep.has_value()) << deep.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(drives_.native("D:\\new\\deeper")));

  // The viewer's size is checked against the free space.
  auto huge = fs_win::prepare_receive(*context_, at("D:\\huge.bin"), std::uint64_t{1} << 62, 0, false);
  // 2^62 bytes is more than the volume has free, so the check fails before anything is written.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().text(), "the disk is full");
}

// The target is checked again when the part file is committed, not only when the receive was
// prepared.
TEST_F(FileOperations, CommitsWithoutReplacingAFileThatAppearedMeanwhile) {
  const auto part = std::string("C:\\Users\\alice\\Documents\\n.txt.zelk-part");
  const auto target = std::string("C:\\Users\\alice\\Documents\\n.txt");
  // Writes three bytes, "new", matching the declared size of 3.
  const auto received = [&](bool replace) {
    auto in = fs_win::prepare_receive(*context_, at(target), 3, 0, replace);
    EXPECT_TRUE(in.has_value()) << in.error().text();
    EXPECT_TRUE(in->file.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("new"), 3)).has_value());
    return std::move(*in);
  };
  auto first = received(false);
  test::write_file(drives_.native(target), "appeared");
  // Without replace, a file that appeared after prepare is kept, and the part file stays with the
  // received bytes.
  auto kept = fs_win::commit_part_file(*context_, first);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().text(), "already there");
  EXPECT_EQ(test::read_file(drives_.native(target)), "appeared");
  EXPECT_EQ(test::read_file(drives_.native(part)), "new");
  auto second = received(true);
  // With replace set, the commit overwrites the target and the part file is gone afterwards.
  ASSERT_TRUE(fs_win::commit_part_file(*context_, second).has_value());
  EXPECT_EQ(test::read_file(drives_.native(target)), "new");
  EXPECT_FALSE(std::filesystem::exists(drives_.native(part)));
}

// A link in the part file's place is never followed: the received bytes
// would land, and a fresh receive would empty a file, wherever it points.
TEST_F(FileOperations, APartFileThatIsALinkIsRefused) {
  const auto kept = drives_.native("C:\\Users\\alice\\Documents\\kept.txt");
  test::write_file(kept, "keep");
  struct Case {
    std::string target;
    std::filesystem::path points_to;
    bool folder;
  };
  const Case cases[] = {
      {"C:\\Users\\alice\\Documents\\to-file.txt", kept, false},
      {"C:\\Users\\alice\\Documents\\to-folder.txt", drives_.native("C:\\Users\\alice\\Desktop"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The link is put where the part file would go before prepare runs. GTEST_SKIP ends the whole
    // test, so the second case is skipped too.
    if (!test::make_link(c.points_to, drives_.native(c.target + ".zelk-part"), c.folder)) {
      GTEST_SKIP() << "this system makes no links here";
    }
    // Replace is set, so only the link check can refuse the receive.
    auto refused = fs_win::prepare_receive(*context_, at(c.target), 3, 0, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "a link or junction stands in the part file's place");
  }
  // The file the first link pointed to is unchanged, so nothing was opened or truncated through
  // the link.
  EXPECT_EQ(test::read_file(kept), "keep");
}

// The send's change check: the last-write time read through the open file.
TEST_F(FileOperations, ASourceFileKeepsItsStampUntilItsWriteTimeChanges) {
  const std::string path = "C:\\Users\\alice\\Documents\\stamped.txt";
  test::write_file(drives_.native(path), "abc");
  auto source = fs_win::open_source_file(*context_, at(path));
  ASSERT_TRUE(source.has_value()) << source.error().text();
  EXPECT_EQ(source->size, 3u);
  // The stamp read through the open handle matches the one taken at open until the file changes.
  EXPECT_EQ(source->file.modified_stamp(), source->stamp);
  const auto written = std::filesystem::last_write_time(drives_.native(path));
  // The time moves backwards. The stamp must still differ, so it is compared for equality, not for
  // being newer.
  std::filesystem::last_write_time(drives_.native(path), written - std::chrono::hours(1));
  auto now = source->file.modified_stamp();
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(*now, source->stamp);
}

TEST_F(FileOperations, WithoutTheGrantOnlyDeletingWorks) {
  const auto part = std::string("C:\\Users\\alice\\x.zelk-part");
  test::write_file(drives_.native(part), "x");
  // Withdrawn after the context was built.
  allowed_->store(false);
  const std::string kept = "the remote PC keeps its files";
  EXPECT_EQ(fs_win::list_folder(*context_, "").error().text(), kept);
  EXPECT_EQ(fs_win::open_source_file(*context_, at("C:\\Users\\alice\\x.zelk-part")).error().text(), kept);
  EXPECT_EQ(fs_win::prepare_receive(*context_, "a.txt", 1, 0, false).error().text(), kept);
  IncomingFile received;
  received.part = at(part);
  received.target = at("C:\\Users\\alice\\x");
  EXPECT_EQ(fs_win::commit_part_file(*context_, received).error().text(), kept);
  // Deleting a part file is the only operation that still succeeds once the grant is gone.
  EXPECT_TRUE(fs_win::delete_part_file(*context_, at(part)).has_value());
  EXPECT_FALSE(std::filesystem::exists(drives_.native(part)));
}

TEST_F(FileOperations, FollowsTheUserAtTheConsoleOnEveryOperation) {
  auto at_console = std::make_shared<std::optional<std::string>>("alice");
  int computed = 0;
  // The first function names the console user or fails with NoUser. The second builds roots for
  // that user with the profile at C:\Users\<name> and counts how often it runs.
  RootsSource source{[at_console]() -> Result<std::string, FilesError> {
                       if (!*at_console) return fail(FilesError(FilesError::NoUser{}));
                       return **at_console;
                     },
                     [&, at_console]() -> Result<FileRoots, FilesError> {
                       ++computed;
                       FileRoots roots = drives_.roots;
                       roots.user_key = at_console->value_or("");
                       roots.profile = at("C:\\Users\\") + roots.user_key;
                       return roots;
                     }};
  auto context = make_context(source);
  ASSERT_TRUE(fs_win::list_folder(*context, at("C:\\Users\\alice")).has_value());
  ASSERT_TRUE(fs_win::list_folder(*context, at("C:\\Users\\alice")).has_value());
  // Two listings as alice compute the roots once, so roots are cached per user.
  EXPECT_EQ(computed, 1);
  // Another user signs in: alice's files are no longer the viewer's to see.
  *at_console = "bob";
  auto as_bob = fs_win::list_folder(*context, at("C:\\Users\\alice"));
  ASSERT_FALSE(as_bob.has_value());
  EXPECT_EQ(as_bob.error().text(), "another user's files");
  // The user change forces a recompute, and alice's profile now counts as another user's files.
  EXPECT_EQ(computed, 2);
  at_console->reset();
  // With no one at the console, even listing the roots fails.
  EXPECT_EQ(fs_win::list_folder(*context, "").error().text(), "no one is signed in on the remote PC");
}

#ifndef _WIN32
TEST_F(FileOperations, RunAsTheSignedInUserAndComeBack) {
  // Changing the effective user takes root, so the test skips otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  // Folders open to everyone; only the file is root's.
  for (auto at = drives_.native("C:\\Users\\alice\\Documents"); at != drives_.base().parent_path(); at = at.parent_path()) {
    std::filesystem::permissions(at, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  }
  const auto secret = drives_.native("C:\\Users\\alice\\Documents\\root-only.txt");
  test::write_file(secret, "x");
  // Mode 0600 on a root-owned file leaves other users unable to read it.
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The fixture context, acting as root, can open it.
  EXPECT_TRUE(fs_win::open_source_file(*context_, at("C:\\Users\\alice\\Documents\\root-only.txt")).has_value());
  FileRoots as_nobody = drives_.roots;
  as_nobody.user = UserIdentity{nullptr, 65534, 65534, {}};
  auto context = make_context(RootsSource{[] { return Result<std::string, FilesError>("alice"); },
                                          [as_nobody] { return Result<FileRoots, FilesError>(as_nobody); }});
  auto refused = fs_win::open_source_file(*context, at("C:\\Users\\alice\\Documents\\root-only.txt"));
  ASSERT_FALSE(refused.has_value());
  // The context whose roots carry the as_nobody identity is refused, so the open ran as that
  // identity.
  EXPECT_EQ(refused.error().text(), "access denied");
  // Root is the effective user and group again, so the identity is switched back after the
  // operation.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
}
#endif

TEST_F(FileOperations, OpenReceivesOnOneVolumeShareItsFreeSpace) {
  const auto free = std::filesystem::space(drives_.native("D:\\data")).available;
  // Each fits alone; two do not fit together.
  const std::uint64_t size = free / 10 * 6;
  auto first = fs_win::prepare_receive(*context_, at("D:\\data\\one.bin"), size, 0, false);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = fs_win::prepare_receive(*context_, at("D:\\data\\two.bin"), size, 0, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "the disk is full");
  // What a receive has written no longer counts as still needed.
  first->claim->used(size / 2);
  auto third = fs_win::prepare_receive(*context_, at("D:\\data\\three.bin"), size / 3, 0, false);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  // Replacing the result with an empty IncomingFile destroys the old one and returns its claim.
  third.value() = IncomingFile{};
  // A receive that ends gives its room back.
  first.value() = IncomingFile{};
  // With both claims gone, 600 of 1000 fits again.
  EXPECT_TRUE(fs_win::prepare_receive(*context_, at("D:\\data\\two.bin"), size, 0, false).has_value());
}

#ifndef _WIN32
TEST_F(FileOperations, KernelAndDeviceFoldersAndSpecialFilesAreClosed) {
  FileRoots roots = drives_.roots;
  // The real system folders are protected here, so path_allowed maps these paths to SystemFolder.
  roots.protected_folders = native::system_folders();
  for (const char* path : {"C:\\proc\\self\\maps", "C:\\dev\\zero", "C:\\sys\\kernel", "C:\\run\\x", "C:\\etc\\shadow"}) {
    EXPECT_EQ(path_allowed(roots, path), PathRefusal::SystemFolder) << path;
  }
  // A pipe would block its opener until someone writes to it.
  const auto fifo = drives_.native("C:\\Users\\alice\\Documents\\pipe");
  // The open is refused as "not a file" rather than waiting on a pipe that nobody writes to.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = fs_win::open_source_file(*context_, at("C:\\Users\\alice\\Documents\\pipe"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "not a file");
}
#endif

}  // namespace
}  // namespace zelk::files
