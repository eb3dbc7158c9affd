/*
 * Checks the outgoing writer against the shared byte-exact samples, including that it appends to
 * the caller's buffer and leaves the buffer untouched on failure. Also covers the settings file:
 * its indented text form, a lenient reader that defaults missing fields and skips unknown ones,
 * and a store that writes through a temporary file beside the target. A load of a missing file
 * gives both flags off.
 */
#include "pipe/outgoing.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pipe/outgoing_samples.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace zelk::session {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Each sample must write successfully and match its text exactly; the case name labels any
// failure.
TEST(SessionOutgoing, EveryVariantIsWrittenByteForByte) {
  for (const auto& c : samples::outgoing_cases()) {
    std::string out;
    ASSERT_TRUE(write_outgoing(c.message, out)) << c.name;
    EXPECT_EQ(out, c.written) << c.name;
  }
}

// Output goes after the existing content with no separator; the line feed seen in the result
// belongs to the earlier text.
TEST(SessionOutgoing, WritingAppendsToTheCallersBuffer) {
  std::string out = "{\"Pins\":[]}\n";
  ASSERT_TRUE(write_outgoing(Outgoing{Outgoing::CrashesSent{}}, out));
  EXPECT_EQ(out, "{\"Pins\":[]}\n\"CrashesSent\"");
}

// Each message carries a text that is not UTF-8 at a different depth: a top-level field, inside a
// reply's list, and inside an event. The writer must report a Write error and the buffer must
// still read "kept|".
TEST(SessionOutgoing, ATextThatIsNotUtf8FailsAndLeavesTheBufferAsItWas) {
  const Outgoing bad[] = {
      Outgoing{Presence{"\xC0\xAF", true, std::nullopt}},
      Outgoing{Outgoing::Reply{1, Reply{Pins{{"ok", "\xFF"}}}}},
      Outgoing{Event{Event::Transfer{true, "C:\\\xED\xA0\x80", 1, std::nullopt}}},
  };
  for (const auto& message : bad) {
    std::string out = "kept|";
    auto done = write_outgoing(message, out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), json::ErrorKind::Write);
    EXPECT_EQ(out, "kept|");
  }
}

// --- "settings.json" ---

constexpr std::string_view kLockOnOnly = "{\n  \"lockOnEnd\": true,\n  \"reportCrashes\": false\n}";

TEST(SessionSettingsFile, TextIsIndentedWithoutFinalLineFeed) {
  EXPECT_EQ(settings_file_text(Settings{true, false}), kLockOnOnly);
  EXPECT_EQ(settings_file_text(Settings{false, true}),
            "{\n  \"lockOnEnd\": false,\n  \"reportCrashes\": true\n}");
}

// Missing fields default to false, unknown keys such as "online" are skipped, and whitespace
// including CR LF may surround the object.
TEST(SessionSettingsFile, TextIsReadLeniently) {
  struct Case {
    const char* text;
    Settings settings;
  };
  const Case cases[] = {
      {"{}", {false, false}},
      {"{\"reportCrashes\":true}", {false, true}},
      {" \r\n{\"online\":true,\"lockOnEnd\":true}\n\t ", {true, false}},
      {"{\n  \"lockOnEnd\": true,\n  \"reportCrashes\": true\n}", {true, true}},
  };
  for (const auto& c : cases) {
    auto read = parse_settings_file(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.settings) << c.text;
  }
}

// For syntax errors only the kind is checked; for the other cases the message, without its
// position, must match as well.
TEST(SessionSettingsFile, MalformedTextFails) {
  struct Case {
    const char* text;
    json::ErrorKind kind;
    const char* error;  // without its position; the parser's own wording is not checked
  };
  const Case cases[] = {
      {"", json::ErrorKind::Syntax, nullptr},
      {"lockOnEnd", json::ErrorKind::Syntax, nullptr},
      {"{\"lockOnEnd\":1}", json::ErrorKind::InvalidType, "invalid type: integer `1`, expected a boolean"},
      {"{\"lockOnEnd\":null}", json::ErrorKind::InvalidType, "invalid type: null, expected a boolean"},
      {"{\"lockOnEnd\":true,\"lockOnEnd\":true}", json::ErrorKind::DuplicateField,
       "duplicate field `lockOnEnd`"},
      {"{} x", json::ErrorKind::Trailing, "trailing characters"},
      {"[]", json::ErrorKind::InvalidType, "invalid type: sequence, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto read = parse_settings_file(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind(), c.kind) << c.text;
    if (c.error) {
      EXPECT_EQ(read.error().message(), c.error) << c.text;
    }
  }
}

// Each test gets its own scratch folder. path_ points into a "data" folder below it, which the
// tests create only through a store or explicitly.
class SessionSettingsStore : public ::testing::Test {
 protected:
  test::ScratchDir scratch_{"settings"};
  fs::path path_ = scratch_.path() / "data" / "settings.json";
};

TEST_F(SessionSettingsStore, AMissingFileGivesBothFalse) {
  auto loaded = load_settings(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, (Settings{false, false}));
}

// After a store, the temporary file next to the target must be gone.
TEST_F(SessionSettingsStore, StoreCreatesTheFolderAndWritesTheExactText) {
  ASSERT_TRUE(store_settings(path_, Settings{true, false}));
  EXPECT_EQ(read_file(path_), kLockOnOnly);
  EXPECT_FALSE(fs::exists(scratch_.path() / "data" / "settings.json.tmp"));
  auto loaded = load_settings(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (Settings{true, false}));
}

// A stale temporary file longer than the new text must not leave trailing bytes in the result.
TEST_F(SessionSettingsStore, StoreReplacesTheFileAndALeftoverTemporaryFile) {
  ASSERT_TRUE(store_settings(path_, Settings{true, true}));
  write_file(scratch_.path() / "data" / "settings.json.tmp", "left over from a crash, and longer than the text");
  ASSERT_TRUE(store_settings(path_, Settings{false, true}));
  EXPECT_EQ(read_file(path_), settings_file_text(Settings{false, true}));
  EXPECT_FALSE(fs::exists(scratch_.path() / "data" / "settings.json.tmp"));
}

// A folder at the temporary path makes the write fail. The earlier file must survive and the error
// message must not be empty.
TEST_F(SessionSettingsStore, AFailedStoreKeepsTheEarlierFile) {
  ASSERT_TRUE(store_settings(path_, Settings{true, false}));
  // A folder where the temporary file should go: the write step fails.
  fs::create_directory(scratch_.path() / "data" / "settings.json.tmp");
  auto stored = store_settings(path_, Settings{false, true});
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().message.empty());
  EXPECT_EQ(read_file(path_), kLockOnOnly);
}

// Empty text, a string where a boolean belongs, two objects, and three extra bytes before the
// object each fail the load. Then a folder at the file's path fails it too.
TEST_F(SessionSettingsStore, AnUnreadableOrMalformedFileFailsTheLoad) {
  fs::create_directories(path_.parent_path());
  const char* malformed[] = {"", "{\"lockOnEnd\":\"yes\"}", "{} {}", "\xEF\xBB\xBF{}"};
  for (const char* text : malformed) {
    write_file(path_, text);
    auto loaded = load_settings(path_);
    ASSERT_FALSE(loaded) << text;
    EXPECT_FALSE(loaded.error().text().empty());
  }
  fs::remove(path_);
  fs::create_directory(path_);  // exists, but cannot be read as a file
  EXPECT_FALSE(load_settings(path_));
}

// text() adds the position to the message. Column 18 is the 0, which follows the 17 characters of
// {"reportCrashes":.
TEST_F(SessionSettingsStore, LoadErrorCarriesTheReadersText) {
  fs::create_directories(path_.parent_path());
  write_file(path_, "{\"reportCrashes\":0}");
  auto loaded = load_settings(path_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "invalid type: integer `0`, expected a boolean at line 1 column 18");
}

}  // namespace
}  // namespace zelk::session
