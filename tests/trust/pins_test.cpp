/*
 * Checks the pin store of trust: check_pin matches a peer ID to a stored key text, pins_text and
 * parse_pins turn a PinMap into byte-exact JSON and back, and load_pins and save_pins keep that
 * map in one file. The store fixture points each test at a path whose folder does not exist yet,
 * so the first save must make it. Saves go through a temporary file beside the target, and a
 * failed or oversized save leaves the previous file as it was.
 */
#include "trust/pins.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace zelk::pins {
namespace {

constexpr std::array<std::uint8_t, 32> kKey = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                                               0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0xff, 0x11,
                                               0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
// The text that the Match case pairs with kKey: lowercase hex, two digits per byte, 64 characters
// in all.
const std::string kKeyHex = "0001abcdef102030405060708090a0b0c0d0e0f0ff112233445566778899aabb";

// Upper-cases byte by byte; the cast to unsigned char keeps negative char values away from
// std::toupper, which does not accept them.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PinsCheck, ComparesTheExactIdAndTheLowercaseHexText) {
  const PinMap pins = {
      {"123456789", kKeyHex},
      {"upper", upper(kKeyHex)},
      {"short", kKeyHex.substr(0, 63)},
      {"other", std::string(64, '0')},
  };
  struct Case {
    const char* id;
    PinCheck expected;
  };
  // Lookup is by the exact ID, so "UPPER" and the prefix "12345678" find nothing. A found entry
  // matches only when its text equals the key's lowercase hex, so the upper-case copy, the
  // 63-character cut and the all-zero text each give Mismatch.
  for (const Case c : {Case{"123456789", PinCheck::Match}, Case{"987654321", PinCheck::Absent},
                       Case{"upper", PinCheck::Mismatch}, Case{"UPPER", PinCheck::Absent},
                       Case{"short", PinCheck::Mismatch}, Case{"other", PinCheck::Mismatch},
                       Case{"12345678", PinCheck::Absent}}) {
    EXPECT_EQ(check_pin(pins, c.id, kKey), c.expected) << c.id;
  }
  EXPECT_EQ(check_pin({}, "123456789", kKey), PinCheck::Absent);
  EXPECT_EQ(trust_text(PinCheck::Absent), "first");
  EXPECT_EQ(trust_text(PinCheck::Match), "pinned");
  EXPECT_EQ(trust_text(PinCheck::Mismatch), "changed");
}

TEST(PinsText, IsByteExact) {
  struct Case {
    const char* name;
    PinMap pins;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "{}"},
      {"one", {{"111", "aa"}}, "{\n  \"111\": \"aa\"\n}"},
      {"sorted by id", {{"b", "2"}, {"a", "1"}}, "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}"},
      {"escapes", {{"q\"b\\", "t\tn\n\x01"}, {"é", ""}},
       "{\n  \"q\\\"b\\\\\": \"t\\tn\\n\\u0001\",\n  \"é\": \"\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = pins_text(c.pins);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    // Parsing the written text must give back the same map, so every escape the writer uses is one
    // the reader undoes.
    auto back = parse_pins(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.pins);
  }
}

TEST(PinsParse, AcceptsObjectsOfTextsOnly) {
  // Whitespace before and after the object is allowed.
  auto spaced = parse_pins(" \r\n\t{\"a\": \"1\", \"b\": \"2\", \"a\": \"3\"} \n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, (PinMap{{"a", "3"}, {"b", "2"}}));  // a repeated ID keeps its last value

  struct Case {
    const char* text;
    const char* error;
  };
  // Each error names its place as line and column; a member value that is not a string, null
  // included, is refused rather than skipped.
  for (const Case c : {
           Case{"[]", "invalid type: sequence, expected a map at line 1 column 2"},
           Case{"{\"a\": 5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
           Case{"{\"a\": null}", "invalid type: null, expected a string at line 1 column 10"},
           Case{"{} x", "trailing characters at line 1 column 4"},
       }) {
    auto parsed = parse_pins(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
  // Empty input fails as a syntax error, not as a type error.
  auto empty = parse_pins("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), json::ErrorKind::Syntax);
}

class PinsStore : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // The data folder under the temporary directory is not made here, so save_pins has to create it.
  std::filesystem::path path_ = dir_ / "data" / "pins.json";
};

TEST_F(PinsStore, SavesWholeThroughATemporaryFileAndLoadsBack) {
  // A missing file loads as an empty map, not as an error.
  EXPECT_EQ(load_pins(path_)->pins, PinMap{});  // no file yet

  PinStore store{.path = path_, .pins = {{"222", kKeyHex}, {"111", "x"}}};
  ASSERT_TRUE(save_pins(store).has_value());  // the folder is made too
  // Only the final file is in the folder, so no temporary file is left beside it.
  EXPECT_EQ(test::names_in(path_.parent_path()), std::vector<std::string>{"pins.json"});
  // IDs come out sorted, "111" before "222", whatever order the map was built in.
  EXPECT_EQ(test::read_file(path_), "{\n  \"111\": \"x\",\n  \"222\": \"" + kKeyHex + "\"\n}");

  store.pins.erase("111");
  // The second save writes the whole map again, so the erased ID is gone from the file.
  ASSERT_TRUE(save_pins(store).has_value());
  auto loaded = load_pins(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->path, path_);
  EXPECT_EQ(loaded->pins, store.pins);
}

TEST_F(PinsStore, AFailedSaveKeepsTheOldFile) {
  const PinStore store{.path = path_, .pins = {{"a", "1"}}};
  ASSERT_TRUE(save_pins(store).has_value());
  // A folder with the temporary file's name makes that file impossible to create, so the save
  // fails before pins.json is touched.
  std::filesystem::create_directories(dir_ / "data" / "pins.json.tmp");  // the temporary file cannot be made
  auto failed = save_pins(PinStore{.path = path_, .pins = {}});
  ASSERT_FALSE(failed.has_value());
  // The error text is the system's own message; debug wraps the same message as Io(...).
  EXPECT_EQ(failed.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(failed.error().debug(), "Io(Is a directory (os error 21))");
  EXPECT_EQ(test::read_file(path_), "{\n  \"a\": \"1\"\n}");
}

// A store its reader would refuse is never written: the next start must
// still read the pins.
TEST_F(PinsStore, AStoreOverTheReadersBoundIsNotWritten) {
  const PinStore store{.path = path_, .pins = {{"a", "1"}}};
  ASSERT_TRUE(save_pins(store).has_value());
  PinStore grown = store;
  // An ID of kMaxPinsFileBytes characters alone makes the text longer than the bound, whatever
  // else the map holds.
  grown.pins.emplace(std::string(kMaxPinsFileBytes, '9'), kKeyHex);
  auto refused = save_pins(grown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<PinStoreError::TooLarge>(refused.error().cause));
  EXPECT_TRUE(refused.error().text().starts_with("the pin store would be ")) << refused.error().text();
  // The size check comes before any write, and the old file still loads with its one pin.
  EXPECT_EQ(test::read_file(path_), "{\n  \"a\": \"1\"\n}");
  EXPECT_EQ(load_pins(path_)->pins, store.pins);
}

TEST_F(PinsStore, UnreadableFilesGiveTheStoreError) {
  std::filesystem::create_directories(path_.parent_path());
  // A JSON array is valid syntax but not a map, so the load fails as Malformed, whose text puts a
  // store prefix before the parser's message.
  test::write_file(path_, "[]");
  auto malformed = load_pins(path_);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().text(),
            "the pin store is unreadable: invalid type: sequence, expected a map at line 1 column 2");
  EXPECT_EQ(malformed.error().debug(), "Malformed(invalid type: sequence, expected a map at line 1 column 2)");

  std::filesystem::remove(path_);
  // A folder at the file's own path gives an I/O error, whose text is the system's message with no
  // store prefix.
  std::filesystem::create_directories(path_);
  auto io = load_pins(path_);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().text(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace zelk::pins
