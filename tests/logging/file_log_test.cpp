/*
 * Exercises the file-backed logger: init_file_log empties its file and installs a process-wide
 * logger, after which each event becomes one line with a UTC timestamp, a padded level, the
 * target, the message and name=value fields. A second install dies, so tests that install run
 * inside EXPECT_EXIT or EXPECT_DEATH children, and the parent reads the file afterwards. The
 * ZELK_LOG variable chooses the filter, so the fixture saves and restores it around each test.
 * Other tests cover filter parsing from the environment, open failures, and write failures on a
 * sink.
 */
#include "logging.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace zelk::logging {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The filter variable is restored so that tests do not leak it into each other.
class LogFileLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves any value set before the test, then starts every test with the variable unset so the
    // default filter applies.
    if (const char* old = std::getenv("ZELK_LOG")) saved_ = old;
    ::unsetenv("ZELK_LOG");
  }
  void TearDown() override {
    // Restores the saved value, or leaves the variable unset when there was none.
    if (saved_) {
      ::setenv("ZELK_LOG", saved_->c_str(), 1);
    } else {
      ::unsetenv("ZELK_LOG");
    }
  }

  // scratch_ is declared before dir_, so it is built first and dir_ can take its path.
  test::ScratchDir scratch_{"file-log"};
  const fs::path dir_ = scratch_.path();
  std::optional<std::string> saved_;
};

TEST_F(LogFileLog, EmptiesTheFileAndWritesEventsFromThenOn) {
  const fs::path path = dir_ / "agent.log";
  write_file(path, "an old line from the last start\n");
  // Exit code 2 marks a failed install, so the exit-code check fails.
  EXPECT_EXIT(
      {
        if (!init_file_log(path)) std::exit(2);
        log::info("zelk_remote_app::main", "first");
        log::debug("zelk_remote_app::main", "not at info");
        log::error("zelk_remote_app::agent", "second", {log::display("error", "access denied")});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read_file(path);
  // Timestamps carry microseconds and end in Z, and levels are padded to five characters, hence
  // two spaces before INFO; the debug event is missing because the default level is info.
  const std::regex layout(
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO zelk_remote_app::main: first\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z ERROR zelk_remote_app::agent: second error=access denied\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(LogFileLog, FilterVariableDecidesWhatIsWritten) {
  const fs::path path = dir_ / "zelk-remote.log";
  ::setenv("ZELK_LOG", "debug", 1);
  // The variable is set before the child starts, so the child sees it when it installs the log.
  EXPECT_EXIT(
      {
        if (!init_file_log(path)) std::exit(2);
        log::debug("zelk_remote_app::main", "visible");
        log::trace("zelk_remote_app::main", "hidden");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read_file(path);
  EXPECT_NE(text.find("DEBUG zelk_remote_app::main: visible\n"), std::string::npos) << text;
  // A debug filter still drops trace events.
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

TEST_F(LogFileLog, FilterFromTheEnvironment) {
  struct Case {
    std::optional<const char*> value;
    bool debug_enabled;
    bool info_enabled;
  };
  // Unset, empty and unparsable values all fall back to info, while "error" also drops info.
  const Case cases[] = {
      {std::nullopt, false, true},  {"", false, true},     {"debug", true, true},
      {"=loud", false, true},       {"\xff\xfe", false, true}, {"error", false, false},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("ZELK_LOG", *c.value, 1);
    } else {
      ::unsetenv("ZELK_LOG");
    }
    const log::Filter filter = filter_from_environment();
    EXPECT_EQ(filter.enabled(log::Level::Debug, "zelk_remote_app::main"), c.debug_enabled) << c.value.value_or("unset");
    EXPECT_EQ(filter.enabled(log::Level::Info, "zelk_remote_app::main"), c.info_enabled) << c.value.value_or("unset");
  }
}

TEST_F(LogFileLog, OpenFailureReturnsTheErrorAndInstallsNothing) {
  const bool before = log::installed();
  // The parent directory does not exist, so the open fails with ENOENT.
  const auto result = init_file_log(dir_ / "missing" / "agent.log");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ENOENT);
  // The message is the system text followed by "(os error N)".
  EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(log::installed(), before);
  // Opening the log creates no directories.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LogFileLog, SecondCallPanicsWithoutEmptyingTheLog) {
  const fs::path path = dir_ / "agent.log";
  // The second install must abort with this message, and the line logged before it must still be
  // in the file, so a repeated install does not empty it.
  EXPECT_DEATH(
      {
        if (!init_file_log(path)) std::exit(2);
        log::info("zelk_remote_app::main", "before the second call");
        (void)init_file_log(path);
      },
      "Unable to install global subscriber");
  EXPECT_NE(read_file(path).find("before the second call"), std::string::npos);
}

TEST_F(LogFileLog, FailedWriteIsReportedAndLoggingGoesOn) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  // Opened by hand: the log's own open takes regular files only.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // file_sink takes an already open descriptor, which lets the test write to a device.
  const log::Sink sink = file_sink(std::make_shared<const system::plain_file::File>(fd));
  ::testing::internal::CaptureStderr();
  // /dev/full fails every write with ENOSPC; each failure is reported on stderr and the sink keeps
  // accepting lines, so two writes give two reports.
  sink("one\n");
  sink("two\n");
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported,
            "unable to write to the log file: No space left on device (os error 28)\n"
            "unable to write to the log file: No space left on device (os error 28)\n");
}

}  // namespace
}  // namespace zelk::logging
