/*
 * Tests how a crash becomes a stored report: the four-line crash text, Unix seconds from a clock
 * reading, the message built from a PanicInfo with the user profile masked, the description of
 * what reached terminate, and uniquely named crash files. The hook tests call panic_hook directly
 * with USERPROFILE set. The death tests install the hook in a child, end it by panic, an uncaught
 * thread exception or terminate, then read the file it left.
 */
#include "crashes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace zelk::crashes {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::write_file;

PanicInfo at(std::string file, std::optional<std::string> payload) {
  return PanicInfo{PanicLocation{std::move(file), 10, 5}, std::move(payload), std::nullopt};
}

TEST(CrashText, FourLinesWithoutFinalNewline) {
  // The four lines are product, version and role; windows plus the OS; the seconds; then the
  // message. A multi-line message is kept, and nothing follows it.
  EXPECT_EQ(crash_text("agent", "Windows 7 Professional 7601", 1765660131, "panicked at a.cpp:1:2:\nboom\nmore"),
            "zelk-remote 0.2.10 agent\nwindows Windows 7 Professional 7601\n1765660131\npanicked at a.cpp:1:2:\nboom\nmore");
}

TEST(CrashText, UnixSecondsDropTheFractionAndStopAt1970) {
  using namespace std::chrono;
  // 1999 ms truncates to 1 rather than rounding, a time before the epoch clamps to 0, and a
  // whole-day point converts exactly.
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + milliseconds{1999}), 1);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - seconds{5}), 0);
  EXPECT_EQ(unix_seconds(sys_days{year{2026} / 1 / 1}), 1767225600);
}

TEST(CrashText, MessageFromPanicInfo) {
  struct Case {
    const char* name;
    PanicInfo info;
    const char* expected;
  };
  // A colon and line feed follow the location only when there is a payload. With no location the
  // text reads unknown location, followed by the exception type in parentheses when known.
  const Case cases[] = {
      {"text payload", at("src/x.cpp", "boom"), "panicked at src/x.cpp:10:5:\nboom"},
      {"payload on several lines", at("x.cpp", "a\nb"), "panicked at x.cpp:10:5:\na\nb"},
      {"no text payload ends after the column", at("src/x.cpp", std::nullopt), "panicked at src/x.cpp:10:5"},
      {"uncaught exception", PanicInfo{std::nullopt, "worker failed", "std::runtime_error"},
       "panicked at unknown location (uncaught std::runtime_error):\nworker failed"},
      {"exception without text", PanicInfo{std::nullopt, std::nullopt, "int"}, "panicked at unknown location (uncaught int)"},
      {"bare terminate", PanicInfo{std::nullopt, "terminate called without an active exception", std::nullopt},
       "panicked at unknown location:\nterminate called without an active exception"},
  };
  for (const Case& c : cases) EXPECT_EQ(crash_message(c.info, std::nullopt), c.expected) << c.name;
}

TEST(CrashText, MasksTheProfilePathInBothSlashForms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string_view> profile;
    const char* expected;
  };
  // The backslash profile is matched as written and with forward slashes, and every occurrence
  // becomes ~. An empty or absent profile masks nothing, and another user's folder is left alone.
  const Case cases[] = {
      {"backslash form", "open C:\\Users\\bob\\AppData\\x failed", "C:\\Users\\bob", "open ~\\AppData\\x failed"},
      {"forward-slash form", "open C:/Users/bob/AppData/x failed", "C:\\Users\\bob", "open ~/AppData/x failed"},
      {"every occurrence", "C:\\Users\\bob and C:/Users/bob", "C:\\Users\\bob", "~ and ~"},
      {"empty profile masks nothing", "C:\\Users\\bob\\x", "", "C:\\Users\\bob\\x"},
      {"missing profile masks nothing", "C:\\Users\\bob\\x", std::nullopt, "C:\\Users\\bob\\x"},
      {"other users untouched", "C:\\Users\\alice\\x", "C:\\Users\\bob", "C:\\Users\\alice\\x"},
  };
  for (const Case& c : cases) {
    const PanicInfo info = at("f.cpp", c.text);
    EXPECT_EQ(crash_message(info, c.profile), std::string("panicked at f.cpp:10:5:\n") + c.expected) << c.name;
  }
  // The source file path of the location is masked as well.
  EXPECT_EQ(crash_message(at("C:/Users/bob/src/zelk/app/agent.cpp", std::nullopt), "C:\\Users\\bob"),
            "panicked at ~/src/zelk/app/agent.cpp:10:5");
  // Paths written only with forward slashes are masked too.
  EXPECT_EQ(mask_profile("/home/bob/x", "/home/bob"), "~/x");
}

TEST(CrashPanic, DescribesWhatReachedTerminate) {
  // A std::exception gives its what() text and type name. A thrown std::string or C string gives
  // text without a type, and an int gives a type without text. A null pointer stands for terminate
  // with no active exception.
  const PanicInfo runtime = describe_exception(std::make_exception_ptr(std::runtime_error("worker failed")));
  EXPECT_EQ(runtime.payload, "worker failed");
  EXPECT_EQ(runtime.exception_type, "std::runtime_error");
  EXPECT_FALSE(runtime.location.has_value());

  const PanicInfo owned = describe_exception(std::make_exception_ptr(std::string("owned text")));
  EXPECT_EQ(owned.payload, "owned text");
  EXPECT_FALSE(owned.exception_type.has_value());

  const PanicInfo fixed = describe_exception(std::make_exception_ptr(static_cast<const char*>("fixed text")));
  EXPECT_EQ(fixed.payload, "fixed text");

  const PanicInfo number = describe_exception(std::make_exception_ptr(42));
  EXPECT_FALSE(number.payload.has_value());
  EXPECT_EQ(number.exception_type, "int");

  const PanicInfo none = describe_exception(nullptr);
  EXPECT_EQ(none.payload, "terminate called without an active exception");
  EXPECT_FALSE(none.exception_type.has_value());
}

class CrashFile : public ::testing::Test {
 protected:
  test::ScratchDir scratch_{"crash-file"};
  const fs::path folder_ = scratch_.path() / "data" / "crashes";
};

TEST_F(CrashFile, FolderIsMadeOnlyByACrash) {
  EXPECT_FALSE(fs::exists(folder_));
  // The folder is created on the first write, and the file is named seconds-role.txt.
  const auto written = write_crash_file(folder_, "win7", 1765660131, "text");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, folder_ / "1765660131-win7.txt");
  EXPECT_EQ(read_file(*written), "text");
}

// Repeats in one second and role get -2 and -3 in write order, while another role is independent.
// names_in sorts by byte, and - sorts before ., hence the listed order.
TEST_F(CrashFile, CrashesInTheSameSecondKeepEveryFile) {
  ASSERT_TRUE(write_crash_file(folder_, "agent", 100, "first"));
  ASSERT_TRUE(write_crash_file(folder_, "agent", 100, "second"));
  ASSERT_TRUE(write_crash_file(folder_, "agent", 100, "third"));
  ASSERT_TRUE(write_crash_file(folder_, "service", 100, "other role"));
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"100-agent-2.txt", "100-agent-3.txt", "100-agent.txt",
                                                          "100-service.txt"}));
  EXPECT_EQ(read_file(folder_ / "100-agent.txt"), "first");
  EXPECT_EQ(read_file(folder_ / "100-agent-2.txt"), "second");
  EXPECT_EQ(read_file(folder_ / "100-agent-3.txt"), "third");
}

TEST_F(CrashFile, UnwritableFolderIsSwallowed) {
  const fs::path blocker = scratch_.path() / "blocker";
  write_file(blocker, "a file where the folder should be");
  // A regular file blocks the folder, so the write fails and nullopt comes back.
  EXPECT_FALSE(write_crash_file(blocker / "crashes", "agent", 100, "text").has_value());
}

// The hook itself, called directly: it writes the file and echoes the text.
class CrashHook : public ::testing::Test {
 protected:
  // The profile is forced so the hook's masking is predictable, and the old value, or its absence,
  // is restored in TearDown.
  void SetUp() override {
    if (const char* old = std::getenv("USERPROFILE")) saved_ = old;
    ::setenv("USERPROFILE", "C:\\Users\\bob", 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("USERPROFILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("USERPROFILE");
    }
  }

  test::ScratchDir scratch_{"crash-hook"};
  const fs::path folder_ = scratch_.path() / "crashes";
  std::optional<std::string> saved_;
};

TEST_F(CrashHook, WritesTheCrashFileAndEchoesIt) {
  const CrashHookState state{folder_, "agent"};
  ::testing::internal::CaptureStderr();
  // The profile appears in both the location and the payload, in both slash forms, and both come
  // out masked.
  panic_hook(state, at("C:/Users/bob/src/agent.cpp", "cannot open C:\\Users\\bob\\AppData\\x"));
  const std::string echoed = ::testing::internal::GetCapturedStderr();

  const auto names = names_in(folder_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("\\d+-agent\\.txt"))) << names[0];
  const std::string text = read_file(folder_ / names[0]);
  EXPECT_TRUE(std::regex_match(text, std::regex("zelk-remote 0\\.2\\.10 agent\nwindows [^\n]*\n\\d+\n"
                                                "panicked at ~/src/agent\\.cpp:10:5:\ncannot open ~\\\\AppData\\\\x")))
      << text;
  // The text's time and the name's time are one clock reading apart at most.
  const long long text_seconds = std::stoll(text.substr(text.find('\n', text.find('\n') + 1) + 1));
  const long long name_seconds = std::stoll(names[0]);
  EXPECT_GE(name_seconds, text_seconds);
  EXPECT_LE(name_seconds, text_seconds + 1);
  // The echo is the file text plus one final line feed.
  EXPECT_EQ(echoed, text + "\n");
}

TEST_F(CrashHook, EchoesEvenWhenNoFileCanBeWritten) {
  const fs::path blocker = scratch_.path() / "blocker";
  write_file(blocker, "x");
  ::testing::internal::CaptureStderr();
  // Writing fails here, yet the text is still printed; without a payload it ends after the column.
  panic_hook(CrashHookState{blocker / "crashes", "win7"}, at("a.cpp", std::nullopt));
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(echoed.starts_with("zelk-remote 0.2.10 win7\n")) << echoed;
  EXPECT_TRUE(echoed.ends_with("\npanicked at a.cpp:10:5\n")) << echoed;
}

// These end the process, so they run in death-test children; the parent then
// reads what the child left in the crash folder.
class CrashDeath : public ::testing::Test {
 protected:
  // Cleared so that nothing is masked in these tests.
  void SetUp() override { ::unsetenv("USERPROFILE"); }

  // The single crash file's text.
  std::string only_crash_text(std::string_view role) {
    // Exactly one file must exist, otherwise the test fails and the empty text fails later checks.
    const auto names = names_in(folder_);
    if (names.size() != 1) {
      ADD_FAILURE() << names.size() << " crash files";
      return {};
    }
    EXPECT_TRUE(std::regex_match(names[0], std::regex(fmt::format("\\d+-{}\\.txt", role)))) << names[0];
    return read_file(folder_ / names[0]);
  }

  test::ScratchDir scratch_{"crash-death"};
  const fs::path folder_ = scratch_.path() / "crashes";
};

TEST_F(CrashDeath, PanicWritesACrashFileAndAborts) {
  // The regex checks the child's stderr, and the expected location is this source file, where
  // panic was called.
  EXPECT_DEATH(
      {
        install_panic_hook(CrashHookState{folder_, "agent"});
        zelk::panic("the pipe is gone");
      },
      "zelk-remote 0\\.2\\.10 agent\nwindows .*\n[0-9]+\npanicked at .*crashes_test\\.cpp:[0-9]+:[0-9]+:\nthe pipe is gone");
  const std::string text = only_crash_text("agent");
  EXPECT_TRUE(text.starts_with("zelk-remote 0.2.10 agent\n")) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\npanicked at [^\n]*crashes_test\\.cpp:[0-9]+:[0-9]+:\nthe pipe is gone$")))
      << text;
}

TEST_F(CrashDeath, UncaughtExceptionInAThreadWritesACrashFile) {
  // An exception escaping the thread reaches terminate, which the installed hook records with role
  // service.
  EXPECT_DEATH(
      {
        install_panic_hook(CrashHookState{folder_, "service"});
        std::thread worker([] { throw std::runtime_error("worker failed"); });
        worker.join();
      },
      "zelk-remote 0\\.2\\.10 service");
  const std::string text = only_crash_text("service");
  EXPECT_TRUE(text.starts_with("zelk-remote 0.2.10 service\n")) << text;
  EXPECT_TRUE(text.ends_with("\npanicked at unknown location (uncaught std::runtime_error):\nworker failed")) << text;
}

TEST_F(CrashDeath, ExceptionWithoutTextEndsAfterItsType) {
  EXPECT_DEATH(
      {
        install_panic_hook(CrashHookState{folder_, "win7"});
        std::thread worker([] { throw 42; });
        worker.join();
      },
      "zelk-remote 0\\.2\\.10 win7");
  EXPECT_TRUE(only_crash_text("win7").ends_with("\npanicked at unknown location (uncaught int)"));
}

TEST_F(CrashDeath, BareTerminateIsRecorded) {
  // With no exception in flight, no location is known and the payload is the fixed terminate text.
  EXPECT_DEATH(
      {
        install_panic_hook(CrashHookState{folder_, "agent"});
        std::terminate();
      },
      "terminate called without an active exception");
  EXPECT_TRUE(only_crash_text("agent").ends_with("\npanicked at unknown location:\nterminate called without an active exception"));
}

TEST(CrashPanic, PanicInsideTheHookDoesNotRecurse) {
  // Whether the hook panics again or calls terminate, the process dies with the nested-panic
  // message rather than re-entering the hook.
  EXPECT_DEATH(
      {
        set_panic_hook([](const PanicInfo&) { zelk::panic("again"); });
        zelk::panic("first");
      },
      "panicked while processing a panic");
  EXPECT_DEATH(
      {
        set_panic_hook([](const PanicInfo&) { std::terminate(); });
        zelk::panic("first");
      },
      "panicked while processing a panic");
}

TEST(CrashPanic, WithoutAHookThePanicIsReportedOnStandardError) {
  // With no hook installed, the default report still names this file and the payload.
  EXPECT_DEATH(zelk::panic("no hook yet"), "panicked at .*crashes_test\\.cpp:[0-9]+:[0-9]+:\nno hook yet");
}

}  // namespace
}  // namespace zelk::crashes
