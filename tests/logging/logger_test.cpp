/*
 * Tests Logger and the process-wide log built on it. A Logger holds a shared filter, a sink
 * callable and a clock function. emit asks the filter about the level and target, formats the line
 * with format_line at the clock's time and hands the finished line to the sink. Concurrent emits
 * are serialised by the logger, so a sink needs no lock of its own. The free functions enabled,
 * emit, info, warn, debug and trace go through the installed logger, which can be installed only
 * once per process. Tests that install therefore run in a child process, and the test that checks
 * the empty state skips once something has been installed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging.hpp"
#include "logging/line.hpp"
#include "logging/log.hpp"
#include "support/files.hpp"
#include "system/plain_file.hpp"

namespace zelk::log {
namespace {

using namespace std::chrono;

// A fixed clock lets expected lines be written out in full. The 7 µs offset shows the fraction
// zero-padded as .000007.
system_clock::time_point fixed_now() { return sys_days{year{2026} / 12 / 13} + hours{21} + microseconds{7}; }

// The parse result is dereferenced without a check, so only directive strings that parse belong
// here.
std::shared_ptr<const Filter> filter_of(std::string_view directives) {
  return std::make_shared<const Filter>(*Filter::parse(directives));
}

TEST(LogLogger, WritesWhatTheFilterLetsThroughWithTheInjectedClock) {
  std::vector<std::string> lines;
  // The default is info and the host target is raised to warn. So app info passes, app debug is
  // dropped, host info is dropped and host warn passes.
  const Logger logger(filter_of("info,zelk_remote_core::host=warn"), [&](std::string_view l) { lines.emplace_back(l); },
                      &fixed_now);
  const Field fields[] = {value("n", 3)};
  logger.emit(Level::Info, "zelk_remote_app::agent", "kept", fields);
  logger.emit(Level::Debug, "zelk_remote_app::agent", "dropped", {});
  logger.emit(Level::Info, "zelk_remote_core::host", "dropped", {});
  logger.emit(Level::Warn, "zelk_remote_core::host", "kept too", {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], format_line(fixed_now(), Level::Info, "zelk_remote_app::agent", "kept", fields));
  EXPECT_EQ(lines[1], "2026-12-13T21:00:00.000007Z  WARN zelk_remote_core::host: kept too\n");
  EXPECT_TRUE(logger.enabled(Level::Error, "zelk_remote_core::host"));
  // A child of the host target takes the host's warn level, not the default info, so Info is off
  // there.
  EXPECT_FALSE(logger.enabled(Level::Info, "zelk_remote_core::host::video"));
}

// Many threads write long lines into one file; every line must arrive whole
// and exactly once.
TEST(LogLogger, LinesOfManyThreadsNeverInterleave) {
  const test::TempDir dir;
  const auto path = dir / "threads.log";
  auto file = system::plain_file::create_or_truncate(path);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  // The sink writes each line into the shared file, which several threads reach through one
  // Logger.
  const Logger logger(filter_of("info"),
                      logging::file_sink(std::make_shared<const system::plain_file::File>(std::move(*file))),
                      &fixed_now);

  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // Lines of more than 600 bytes make a split or interleaved write far more likely to show up.
  const std::string padding(600, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) {
        // Thread and sequence number make every line unique, so duplicates and losses can both be
        // detected.
        const Field fields[] = {value("thread", t), value("n", n), display("pad", padding)};
        logger.emit(Level::Info, "zelk_remote_app::test", "line", fields);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream text(test::read_file(path));
  std::set<std::pair<int, int>> seen;
  std::string line;
  while (std::getline(text, line)) {
    int t = -1;
    int n = -1;
    // sscanf returns 2 only if the whole fixed prefix matched and both numbers parsed; on failure
    // the first 120 characters are shown.
    ASSERT_EQ(std::sscanf(line.c_str(), "2026-12-13T21:00:00.000007Z  INFO zelk_remote_app::test: line thread=%d n=%d",
                          &t, &n),
              2)
        << line.substr(0, 120);
    const std::vector<Field> fields = {value("thread", t), value("n", n), display("pad", padding)};
    // Comparing with a freshly formatted line also proves the padding arrived whole.
    ASSERT_EQ(line + "\n", format_line(fixed_now(), Level::Info, "zelk_remote_app::test", "line", fields));
    // emplace reports false when the pair was already present, which means the same line was
    // written twice.
    EXPECT_TRUE(seen.emplace(t, n).second) << "twice: " << t << " " << n;
  }
  // 8 threads × 400 lines = 3200 distinct lines must all be present.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// A sink that hands the line on in many small pieces and keeps no lock of its
// own: only the logger's serialisation keeps the lines whole.
TEST(LogLogger, SinkCallsAreSerialised) {
  // The string is appended to without any lock, so the logger's serialisation is the only thing
  // keeping the appends apart.
  std::string out;
  const Logger logger(
      filter_of("info"),
      [&](std::string_view line) {
        for (char c : line) {
          out.push_back(c);
          // Yielding after each character invites a thread switch mid-line, so unserialised calls
          // would interleave.
          std::this_thread::yield();
        }
      },
      &fixed_now);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) logger.emit(Level::Info, "t", fmt::format("thread {} line {}", t, n), {});
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream text(out);
  std::string line;
  int count = 0;
  while (std::getline(text, line)) {
    ++count;
    // One digit suffices for the thread number because there are 4 threads. The line number runs
    // from 0 to 49.
    EXPECT_TRUE(std::regex_match(line, std::regex("2026-12-13T21:00:00\\.000007Z  INFO t: thread \\d line \\d+"))) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogInstall, NothingIsEnabledBeforeInstall) {
  // All tests share one process, so if an earlier test installed the log this check cannot run.
  if (installed()) GTEST_SKIP() << "another test installed the process-wide log";
  EXPECT_FALSE(enabled(Level::Error, "zelk_remote_app::main"));
  // With nothing installed, emit has to do nothing at all.
  emit(Level::Error, "zelk_remote_app::main", "goes nowhere");  // must not crash
}

// Installation is once per process, so these run in a child process.
TEST(LogInstall, InstalledFilterAndSinkServeEveryEvent) {
  // The block runs in a child process and reports through its exit code, so the install never
  // reaches the test process. The vector is static so the capture-free sink lambda can reach it.
  EXPECT_EXIT(
      {
        static std::vector<std::string> lines;
        install(filter_of("warn,zelk_remote_core::host=debug"), [](std::string_view l) { lines.emplace_back(l); });
        const bool ok = installed() && enabled(Level::Debug, "zelk_remote_core::host") &&
                        !enabled(Level::Debug, "zelk_remote_app::main") && enabled(Level::Warn, "zelk_remote_app::main");
        info("zelk_remote_app::main", "dropped");
        warn("zelk_remote_app::main", "kept", {display("error", "disk full")});
        debug("zelk_remote_core::host", "kept too");
        trace("zelk_remote_core::host", "dropped");
        const bool written = lines.size() == 2 && lines[0].ends_with(" WARN zelk_remote_app::main: kept error=disk full\n") &&
                             lines[1].ends_with("DEBUG zelk_remote_core::host: kept too\n");
        std::exit(ok && written ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogInstall, SecondInstallIsAProgrammingError) {
  // The second install must end the process with this message on standard error.
  EXPECT_DEATH(
      {
        install(filter_of("info"), [](std::string_view) {});
        install(filter_of("info"), [](std::string_view) {});
      },
      "Unable to install global subscriber");
}

}  // namespace
}  // namespace zelk::log
