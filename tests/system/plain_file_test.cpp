// Plain files and appends as a hostile or unlucky user leaves them: a FIFO,
// a socket or a folder in a store's place, links where the program writes,
// files far larger than a store, and temporary files left by a killed write.
#include "system/plain_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/files.hpp"
#include "system/append_file.hpp"
#include "system/posix_linux.hpp"

namespace zelk::system::plain_file {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A listening socket bound at `path`, kept open while the test runs.
posix::UniqueFd socket_at(const fs::path& path) {
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Success or the error, without the value.
template <class T>
Result<void, OsError> outcome(Result<T, OsError> result) {
  if (!result) return fail(std::move(result.error()));
  return {};
}

class HostileFiles : public ::testing::Test {
 protected:
  fs::path at(const char* name) const { return dir_ / name; }
  test::TempDir dir_;
};

// Each way of reaching a file, tried on each kind of thing that is not a
// regular file. None may wait for a writer or reader that never comes.
TEST_F(HostileFiles, WhatIsNotARegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const auto socket = socket_at(at("socket"));
  fs::create_directory(at("folder"));

  struct Open {
    const char* what;
    std::function<Result<void, OsError>(const fs::path&)> open;
  };
  const Open opens[] = {
      {"read_all", [](const fs::path& p) { return outcome(read_all(p, 1024)); }},
      {"create_or_truncate", [](const fs::path& p) { return outcome(create_or_truncate(p)); }},
      {"append", [](const fs::path& p) { return append_file::append_line_bytes(p, "line\n"); }},
  };
  struct Thing {
    const char* name;
    std::string error;
  };
  const Thing things[] = {
      // Without a reader a FIFO cannot be opened for writing, nor can a
      // socket be opened at all: the system's own error then.
      {"fifo", ""},
      {"socket", ""},
      {"folder", "Is a directory (os error 21)"},
  };
  for (const auto& o : opens) {
    for (const auto& t : things) {
      auto opened = o.open(at(t.name));
      ASSERT_FALSE(opened) << o.what << " " << t.name;
      if (!t.error.empty()) {
        EXPECT_EQ(opened.error().text(), t.error) << o.what << " " << t.name;
      }
    }
  }
  EXPECT_EQ(read_all(at("fifo"), 1024).error().text(), "not a regular file (os error 22)");
  // A FIFO with a reader at its other end is refused too, not written to.
  const posix::UniqueFd reader(::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_EQ(create_or_truncate(at("fifo")).error().text(), "not a regular file (os error 22)");
  EXPECT_EQ(append_file::append_line_bytes(at("fifo"), "x\n").error().text(), "not a regular file (os error 22)");
}

TEST_F(HostileFiles, WritesNeverFollowALink) {
  fs::create_directory(at("elsewhere"));
  const fs::path outside = at("elsewhere") / "target";
  write_file(outside, "not yours");
  fs::create_symlink(outside, at("log"));
  fs::create_symlink(outside, at("journal"));
  fs::create_symlink(outside, at("store.tmp"));
  fs::create_symlink(outside, at("new"));

  EXPECT_EQ(create_or_truncate(at("log")).error().text(), "a symbolic link, which is not followed (os error 40)");
  EXPECT_EQ(append_file::append_line_bytes(at("journal"), "line\n").error().text(),
            "a symbolic link, which is not followed (os error 40)");
  EXPECT_TRUE(already_exists(create_new(at("new")).error()));
  // The link in the temporary file's place goes; the store is a file of its own.
  ASSERT_TRUE(replace_whole(at("store"), at("store.tmp"), "sealed"));
  EXPECT_EQ(read_file(at("store")), "sealed");
  EXPECT_FALSE(fs::is_symlink(at("store")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("store.tmp"))));
  EXPECT_EQ(read_file(outside), "not yours");

  // Reading follows a link unless asked not to.
  EXPECT_EQ(read_all(at("log"), 100).value_or(""), "not yours");
  EXPECT_EQ(read_all(at("log"), 100, Links::Refuse).error().text(),
            "a symbolic link, which is not followed (os error 40)");
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Each way of writing a file. Replacing puts a new file in the place of the
// old one rather than writing into it.
struct Write {
  const char* what;
  bool replaces;
  std::function<Result<void, OsError>(const fs::path&)> write;
};
const Write kWrites[] = {
    {"create_or_truncate", false, [](const fs::path& p) { return outcome(create_or_truncate(p)); }},
    {"append", false, [](const fs::path& p) { return append_file::append_line_bytes(p, "line\n"); }},
    {"replace_whole", true,
     [](const fs::path& p) { return replace_whole(p, fs::path(p).concat(".tmp"), "store"); }},
};

TEST_F(HostileFiles, TheProgramsFilesArePrivate) {
  // The mode is the program's own, not what a umask leaves of it.
  const mode_t umask_before = ::umask(0);
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.what);
    const fs::path fresh = at("fresh") / w.what;
    const fs::path earlier = at("earlier") / w.what;
    fs::create_directories(fresh.parent_path());
    fs::create_directories(earlier.parent_path());
    EXPECT_TRUE(w.write(fresh));
    EXPECT_EQ(mode_of(fresh), 0600u);
    // A file of an earlier run that others could read loses their access.
    write_file(earlier, "old\n");
    EXPECT_EQ(::chmod(earlier.c_str(), 0664), 0);
    EXPECT_TRUE(w.write(earlier));
    EXPECT_EQ(mode_of(earlier), 0600u);
  }
  EXPECT_TRUE(create_new(at("new")));
  EXPECT_EQ(mode_of(at("new")), 0600u);
  ::umask(umask_before);
}

// A file another account left where the program writes is neither written
// nor replaced; a second name of a file elsewhere is never written through.
TEST_F(HostileFiles, FilesThatAreNotOursAreNotWritten) {
  const std::string refusal =
      "the file belongs to another account or has a second name, so it is not written (os error 1)";
  struct Plant {
    const char* name;
    bool needs_root;
    bool may_be_replaced;  // by a new file of the program's own
  };
  const Plant plants[] = {{"another_account", true, false}, {"second_name", false, true}};
  for (const auto& p : plants) {
    if (p.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    for (const auto& w : kWrites) {
      SCOPED_TRACE(std::string(p.name) + " " + w.what);
      const fs::path file = at(p.name);
      const fs::path theirs = at("theirs");
      fs::remove(file);
      write_file(theirs, "theirs");
      ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
      if (p.needs_root) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        fs::rename(theirs, file);
      } else {
        fs::create_hard_link(theirs, file);
      }
      // The file that was planted, whichever name it keeps.
      const fs::path planted = p.needs_root ? file : theirs;

      auto written = w.write(file);
      if (w.replaces && p.may_be_replaced) {
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(read_file(file), "store");
      } else {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), refusal);
      }
      EXPECT_EQ(read_file(planted), "theirs");
      EXPECT_EQ(mode_of(planted), 0644u);
      EXPECT_FALSE(fs::exists(fs::path(file).concat(".tmp")));
      fs::remove(theirs);
    }
  }
}

TEST_F(HostileFiles, ReadsStopAtTheirLimit) {
  write_file(at("store"), std::string(100, 'x'));
  EXPECT_EQ(read_all(at("store"), 100).value_or(""), std::string(100, 'x'));
  auto refused = read_all(at("store"), 99);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_too_large(refused.error()));
  EXPECT_EQ(refused.error().text(), "larger than 99 bytes, the most this file may hold (os error 27)");

  // A sparse file of 8 GiB is refused from its size, without a read.
  {
    const posix::UniqueFd fd(::open(at("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), off_t{8} << 30), 0);
  }
  EXPECT_TRUE(is_too_large(read_all(at("huge"), 1 << 20).error()));
}

TEST_F(HostileFiles, ReplacingAStoreClearsWhatAKilledWriteLeft) {
  write_file(at("store"), "old");
  write_file(at("store.tmp"), "half of a write that was killed, and longer than the new text");
  ASSERT_TRUE(replace_whole(at("store"), at("store.tmp"), "new"));
  EXPECT_EQ(read_file(at("store")), "new");
  EXPECT_FALSE(fs::exists(at("store.tmp")));

  // A failed write keeps the old store and leaves no temporary file.
  const fs::path missing_folder = at("gone") / "store";
  EXPECT_FALSE(replace_whole(missing_folder, at("gone") / "store.tmp", "x"));
  ::chmod(dir_.path().c_str(), 0500);
  const bool root = ::geteuid() == 0;  // root writes anyway
  auto refused = replace_whole(at("store"), at("store.tmp"), "newer");
  ::chmod(dir_.path().c_str(), 0700);
  if (!root) {
    EXPECT_FALSE(refused);
    EXPECT_EQ(read_file(at("store")), "new");
  }
  EXPECT_FALSE(fs::exists(at("store.tmp")));
}

}  // namespace
}  // namespace zelk::system::plain_file
