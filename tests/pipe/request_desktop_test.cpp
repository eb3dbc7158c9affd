/*
 * Checks the desktop side's request writer. Each shared sample must be appended after existing
 * text, a path that is not Unicode must fail with nothing written, and a password line must fit
 * its first allocation.
 */
#include "pipe/request.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "pipe/request_samples.hpp"

namespace zelk::backend {
namespace {

using session::testing::request_samples;
using session::testing::RequestSample;

// The caller writes the prefix and the closing brace; write_flag_command supplies only the
// {"Name":value} object between them.
TEST(WriteFlagCommand, CompletesTheLineTheCallerBegan) {
  for (const bool value : {true, false}) {
    std::string line = R"({"Command":)";
    write_flag_command(line, "AskAnyway", value);
    line += "}\n";
    EXPECT_EQ(line, value ? "{\"Command\":{\"AskAnyway\":true}}\n" : "{\"Command\":{\"AskAnyway\":false}}\n");
  }
}

class DesktopRequestLines : public ::testing::TestWithParam<RequestSample> {};

TEST_P(DesktopRequestLines, AreTheWrittenForms) {
  std::string line = "kept";
  auto done = write_request(line, GetParam().make());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(line, std::string("kept") + GetParam().text);
}

// Sample names become the test names, so they must stay valid gtest parameter names.
INSTANTIATE_TEST_SUITE_P(Table, DesktopRequestLines, ::testing::ValuesIn(request_samples()),
                         [](const auto& info) { return std::string(info.param.name); });

// The line stays "kept" even though the first path is valid, so nothing of the request may be
// written before the bad path is found.
TEST(DesktopRequestLines, APathThatIsNotUnicodeFailsBeforeAnythingIsWritten) {
  std::string line = "kept";
  const session::Request push(
      session::Command(session::command::Push{{"C:\\ok.txt", "C:\\bad\xFF.txt"}}));
  auto done = write_request(line, push);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), json::ErrorKind::Write);
  EXPECT_EQ(line, "kept");
}

// Each of the 300 control bytes becomes a six-character escape. The data pointer stays the same
// after the added line feed, which shows the buffer was not reallocated after its first
// allocation.
TEST(DesktopRequestLines, APasswordLineNeverOutgrowsItsFirstBuffer) {
  std::string line;
  const session::Request unlock(
      session::Command(session::command::Unlock{SecretBuffer(std::string(300, '\x01'))}));
  line.reserve(0);
  auto done = write_request(line, unlock);
  ASSERT_TRUE(done);
  const char* first = line.data();
  line += '\n';  // the line feed the framing adds fits too
  EXPECT_EQ(line.data(), first);
}

}  // namespace
}  // namespace zelk::backend
