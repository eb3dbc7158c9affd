// Writing received bytes into a file on Linux: large writes go through a
// pipe, small ones and files that take no splice are written plainly, and a
// write the file refuses fails with its own error.
#include "files/native.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace zelk::files::native {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Each case writes a small head, a large block and a small tail, then
// rewrites from `rewrite_at` with another large block, as a resumed receive
// does after its seek: the file holds exactly what a plain write would leave.
TEST(NativeFileWrite, LargeAndSmallWritesLandAtThePosition) {
  struct Case {
    const char* name;
    int flags;
    std::size_t large;
    std::uint64_t rewrite_at;
  };
  const Case cases[] = {
      {"pipe", 0, (3u << 20) + 123, 1u << 20},
      {"just-large", 0, 64u << 10, 7},
      // An appending file takes no splice: the bytes go plainly, at its end.
      {"append", O_APPEND, (2u << 20) + 1, 0},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | c.flags, 0600));
    ASSERT_TRUE(file.is_open()) << c.name;
    const auto head = pattern(5, 1);
    const auto large = pattern(c.large, 2);
    const auto tail = pattern((64u << 10) - 1, 3);
    const auto again = pattern(c.large, 4);
    ASSERT_TRUE(file.write_all(head).has_value()) << c.name;
    ASSERT_TRUE(file.write_all(large).has_value()) << c.name;
    ASSERT_TRUE(file.write_all(tail).has_value()) << c.name;
    ASSERT_TRUE(file.seek(c.rewrite_at).has_value()) << c.name;
    ASSERT_TRUE(file.write_all(again).has_value()) << c.name;
    file.close();

    std::string expected = text_of(head) + text_of(large) + text_of(tail);
    if (c.flags & O_APPEND) {
      expected += text_of(again);
    } else {
      expected.resize(std::max<std::size_t>(expected.size(), c.rewrite_at + again.size()));
      expected.replace(c.rewrite_at, again.size(), text_of(again));
    }
    EXPECT_TRUE(test::read_file(path) == expected) << c.name;
  }
}

// A large write past the file size limit fails with the system's error and
// leaves only what the file took.
TEST(NativeFileWrite, ALargeWriteTheFileRefusesFailsWithItsError) {
  test::TempDir dir;
  const auto path = dir.path() / "capped.bin";
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.is_open());
  const auto bytes = pattern(2u << 20, 5);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  const rlimit cap{std::min<rlim_t>((1u << 20) + 100, old.rlim_max), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  auto written = file.write_all(bytes);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_signal);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, IoError::from_errno(EFBIG).text);
  file.close();
  EXPECT_TRUE(test::read_file(path) == text_of(bytes).substr(0, (1u << 20) + 100));
  // The writing thread's next large write works again.
  File other(::open((dir.path() / "after.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(other.write_all(bytes).has_value());
  other.close();
  EXPECT_TRUE(test::read_file(dir.path() / "after.bin") == text_of(bytes));
}

}  // namespace
}  // namespace zelk::files::native

#endif
