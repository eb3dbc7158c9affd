/*
 * Tests the parts of the session journal that need no files. entry_line writes an Entry as one
 * compact JSON line, and parse_entry reads it back under strict rules. sha256_hex and unix_ms
 * produce the hash and time each line carries. journal_lines and tail_of split text into non-empty
 * lines and hash the last. verify walks a whole text into a Reading of the newest entries, each
 * with an intact flag, plus counts of lines and breaks. write_verified, write_reading and
 * read_reading give a Reading its JSON form beyond the file. Table cases fix the exact text
 * written and the exact error message read for each rule.
 */
#include "journal/journal.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace zelk::session {
namespace {

using std::string_literals::operator""s;

// The mix of true and false values shows up any pair of swapped fields.
constexpr Grants kSomeGrants{.input = true, .clipboard = false, .audio = true, .files = false};

// By default an entry has a fixed time and an empty prev, which is what the first line of a
// journal carries.
Entry entry_of(EntryKind kind, std::uint64_t at_ms = 1700000000000, std::string prev = "") {
  return Entry{.at_ms = at_ms, .prev = std::move(prev), .kind = std::move(kind)};
}

// A failed entry_line is recorded as a non-fatal failure, and "" is returned so that the test
// still reaches its own checks.
std::string line_of(const Entry& e) {
  auto line = entry_line(e);
  EXPECT_TRUE(line) << line.error().text();
  return line.value_or("");
}

// ---------------------------------------------------------------------------
// Written forms

struct FormCase {
  const char* name;
  EntryKind kind;
  const char* members;  // what follows "kind"
};

// One instance per kind of EntryKind, named by the case's name.
class JournalLineForm : public ::testing::TestWithParam<FormCase> {};

// The expected line is built by hand: atMs, prev, kind and then the kind's members, with no
// spaces. Parsing that line must give back an equal entry.
TEST_P(JournalLineForm, IsCompactInDeclarationOrder) {
  const auto& c = GetParam();
  const std::string prev(64, 'a');
  const std::string expected = R"({"atMs":1700000000123,"prev":")" + prev + R"(","kind":)" + c.members + "}";
  const std::string line = line_of(entry_of(c.kind, 1700000000123, prev));
  EXPECT_EQ(line, expected);
  auto back = parse_entry(line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, entry_of(c.kind, 1700000000123, prev));
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, JournalLineForm,
    ::testing::Values(
        FormCase{"session_started_as_host",
                 entry::SessionStarted{.peer = "123 456 789", .role = SessionRole::Host, .grants = kSomeGrants},
                 R"("session_started","peer":"123 456 789","role":"host","grants":{"input":true,"clipboard":false,"audio":true,"files":false})"},
        FormCase{"session_started_as_viewer_has_null_grants",
                 entry::SessionStarted{.peer = "p", .role = SessionRole::Viewer, .grants = std::nullopt},
                 R"("session_started","peer":"p","role":"viewer","grants":null)"},
        FormCase{"grants_changed", entry::GrantsChanged{.peer = "p", .grants = kSomeGrants},
                 R"("grants_changed","peer":"p","grants":{"input":true,"clipboard":false,"audio":true,"files":false})"},
        FormCase{"session_ended",
                 entry::SessionEnded{.peer = "p", .role = SessionRole::Viewer, .reason = "peer left",
                                     .duration_ms = 61000, .bytes = 18446744073709551615u},
                 R"("session_ended","peer":"p","role":"viewer","reason":"peer left","durationMs":61000,"bytes":18446744073709551615)"},
        FormCase{"request_declined", entry::RequestDeclined{.peer = "p"}, R"("request_declined","peer":"p")"},
        FormCase{"login_failed", entry::LoginFailed{.peer = "p"}, R"("login_failed","peer":"p")"},
        FormCase{"locked_out", entry::LockedOut{.peer = "p"}, R"("locked_out","peer":"p")"},
        FormCase{"pinned", entry::Pinned{.peer = "p"}, R"("pinned","peer":"p")"},
        FormCase{"key_changed", entry::KeyChanged{.peer = "p"}, R"("key_changed","peer":"p")"},
        FormCase{"pin_forgotten", entry::PinForgotten{.peer = "p"}, R"("pin_forgotten","peer":"p")"},
        FormCase{"unattended_changed", entry::UnattendedChanged{.enabled = true},
                 R"("unattended_changed","enabled":true)"},
        FormCase{"restart_requested", entry::RestartRequested{.peer = "p"}, R"("restart_requested","peer":"p")"},
        FormCase{"file_sent", entry::FileSent{.peer = "p", .path = "C:\\Users\\a/b.txt", .bytes = 0},
                 R"("file_sent","peer":"p","path":"C:\\Users\\a/b.txt","bytes":0)"},
        FormCase{"file_received", entry::FileReceived{.peer = "p", .path = "x", .bytes = 42},
                 R"("file_received","peer":"p","path":"x","bytes":42)"},
        FormCase{"file_failed_escapes_texts",
                 entry::FileFailed{.peer = "p", .path = "\"q\"\x01\xc3\xa9", .reason = "a\nb\tc\r\b\f"},
                 R"("file_failed","peer":"p","path":"\"q\"\u0001)"
                 "\xc3\xa9"
                 R"(","reason":"a\nb\tc\r\b\f")"}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that is not UTF-8 makes entry_line fail instead of writing escaped bytes.
TEST(JournalLine, TextThatIsNotUtf8HasNoLine) {
  EXPECT_FALSE(entry_line(entry_of(entry::Pinned{.peer = "\xff"})));
}

// Lowercase hex of the digest, 64 characters, checked against the known digests of the empty
// string and of abc.
TEST(JournalLine, Sha256HexIsLowercaseDigest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes, not C strings: a NUL is hashed like any other byte.
  EXPECT_EQ(sha256_hex("a\0b"s), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

// Times before the epoch clamp to 0, and sub-millisecond parts are dropped: 1700000000123999 µs
// gives 1700000000123 ms.
TEST(JournalLine, AtMsIsZeroBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_ms(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point{} - milliseconds(5)), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point{} + microseconds(1700000000123999)), 1700000000123u);
}

// ---------------------------------------------------------------------------
// Reading lines

constexpr const char* kPinned = R"({"atMs":5,"prev":"","kind":"pinned","peer":"p"})";

// Used by both the entry table and the reading table.
struct LineCase {
  const char* name;
  std::string line;
  const char* error;  // the reader's text without position; "" when the line reads, "*" any failure
};

class JournalLineReading : public ::testing::TestWithParam<LineCase> {};

// message() is the reader's text without position. With "*", only failure is required.
TEST_P(JournalLineReading, FollowsTheStrictRules) {
  const auto& c = GetParam();
  auto e = parse_entry(c.line);
  if (std::string_view(c.error).empty()) {
    EXPECT_TRUE(e) << e.error().text();
  } else {
    ASSERT_FALSE(e) << c.line;
    if (std::string_view(c.error) != "*") {
      EXPECT_EQ(e.error().message(), c.error);
    }
  }
}

// For example, nested(2) gives "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Blanks around the object are taken, and unknown members and other kinds' members are ignored.
// prev may be any string, uppercase included. role may be a string or a one-member object with a
// unit value. A second value, 127 nested arrays, a missing or duplicate field, or a kind in
// another case all fail. Numbers too must be exact u64: negatives, exponents, fractions and values
// beyond 64 bits fail.
INSTANTIATE_TEST_SUITE_P(
    Table, JournalLineReading,
    ::testing::Values(
        LineCase{"blanks_around_the_object", " \t"s + kPinned + " \r", ""},
        LineCase{"unknown_and_other_kinds_members_ignored",
                 R"({"intact":false,"atMs":5,"path":1,"prev":"","kind":"pinned","peer":"p","zz":[{}]})", ""},
        LineCase{"uppercase_prev_is_readable", R"({"atMs":5,"prev":"ABCDEF","kind":"pinned","peer":"p"})", ""},
        LineCase{"session_started_without_grants",
                 R"({"atMs":5,"prev":"","kind":"session_started","peer":"p","role":"viewer"})", ""},
        LineCase{"role_as_object_with_null", R"({"atMs":5,"prev":"","kind":"session_started","peer":"p","role":{"host":null},"grants":null})", ""},
        LineCase{"role_as_object_with_empty_object", R"({"atMs":5,"prev":"","kind":"session_started","peer":"p","role":{"viewer":{}},"grants":null})", ""},
        LineCase{"not_an_object", R"(["atMs",5])", "invalid type: sequence, expected struct Entry"},
        LineCase{"trailing_characters", kPinned + "x"s, "trailing characters"},
        LineCase{"two_objects", kPinned + " "s + kPinned, "trailing characters"},
        LineCase{"spaces_only", "   ", "*"},
        LineCase{"too_deep", R"({"atMs":5,"prev":"","kind":"pinned","peer":"p","x":)" + nested(127) + "}",
                 "recursion limit exceeded"},
        LineCase{"not_utf8", "{\"atMs\":5,\"prev\":\"\xff\",\"kind\":\"pinned\",\"peer\":\"p\"}",
                 "*"},
        LineCase{"missing_at_ms", R"({"prev":"","kind":"pinned","peer":"p"})", "missing field `atMs`"},
        LineCase{"missing_prev", R"({"atMs":5,"kind":"pinned","peer":"p"})", "missing field `prev`"},
        LineCase{"missing_kind", R"({"atMs":5,"prev":"","peer":"p"})", "missing field `kind`"},
        LineCase{"missing_kind_member", R"({"atMs":5,"prev":"","kind":"file_sent","peer":"p","path":"x"})",
                 "missing field `bytes`"},
        LineCase{"duplicate_at_ms", R"({"atMs":5,"atMs":5,"prev":"","kind":"pinned","peer":"p"})",
                 "duplicate field `atMs`"},
        LineCase{"duplicate_kind", R"({"atMs":5,"prev":"","kind":"pinned","kind":"pinned","peer":"p"})",
                 "duplicate field `kind`"},
        LineCase{"duplicate_kind_member", R"({"atMs":5,"prev":"","kind":"pinned","peer":"p","peer":"q"})",
                 "duplicate field `peer`"},
        LineCase{"unknown_kind", R"({"atMs":5,"prev":"","kind":"rebooted","peer":"p"})",
                 "unknown variant `rebooted`, expected one of `session_started`, `grants_changed`, "
                 "`session_ended`, `request_declined`, `login_failed`, `locked_out`, `pinned`, "
                 "`key_changed`, `pin_forgotten`, `unattended_changed`, `restart_requested`, "
                 "`file_sent`, `file_received`, `file_failed`"},
        LineCase{"kind_differs_in_case", R"({"atMs":5,"prev":"","kind":"Pinned","peer":"p"})", "*"},
        LineCase{"kind_as_index", R"({"atMs":5,"prev":"","kind":6,"peer":"p"})",
                 "invalid type: integer `6`, expected variant identifier"},
        LineCase{"at_ms_as_text", R"({"atMs":"5","prev":"","kind":"pinned","peer":"p"})",
                 R"(invalid type: string "5", expected u64)"},
        LineCase{"at_ms_negative", R"({"atMs":-1,"prev":"","kind":"pinned","peer":"p"})",
                 "invalid value: integer `-1`, expected u64"},
        LineCase{"at_ms_exponent", R"({"atMs":1e3,"prev":"","kind":"pinned","peer":"p"})",
                 "invalid type: floating point `1000.0`, expected u64"},
        LineCase{"at_ms_beyond_64_bits", R"({"atMs":18446744073709551616,"prev":"","kind":"pinned","peer":"p"})",
                 "invalid type: floating point `18446744073709551616.0`, expected u64"},
        LineCase{"duration_fraction",
                 R"({"atMs":5,"prev":"","kind":"session_ended","peer":"p","role":"host","reason":"r","durationMs":1.5,"bytes":0})",
                 "invalid type: floating point `1.5`, expected u64"},
        LineCase{"bytes_negative", R"({"atMs":5,"prev":"","kind":"file_received","peer":"p","path":"x","bytes":-1})",
                 "invalid value: integer `-1`, expected u64"},
        LineCase{"prev_null", R"({"atMs":5,"prev":null,"kind":"pinned","peer":"p"})",
                 "invalid type: null, expected a string"},
        LineCase{"peer_null", R"({"atMs":5,"prev":"","kind":"pinned","peer":null})",
                 "invalid type: null, expected a string"},
        LineCase{"enabled_as_text", R"({"atMs":5,"prev":"","kind":"unattended_changed","enabled":"true"})",
                 R"(invalid type: string "true", expected a boolean)"},
        LineCase{"role_in_other_case", R"({"atMs":5,"prev":"","kind":"session_started","peer":"p","role":"Host","grants":null})",
                 "unknown variant `Host`, expected `host` or `viewer`"},
        LineCase{"role_with_data", R"({"atMs":5,"prev":"","kind":"session_started","peer":"p","role":{"host":1},"grants":null})",
                 "invalid type: integer `1`, expected unit"},
        LineCase{"grants_changed_with_null_grants", R"({"atMs":5,"prev":"","kind":"grants_changed","peer":"p","grants":null})",
                 "invalid type: null, expected struct Grants"},
        LineCase{"grants_member_missing",
                 R"({"atMs":5,"prev":"","kind":"session_started","peer":"p","role":"host","grants":{"input":true,"clipboard":true,"audio":true}})",
                 "missing field `files`"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Round trips

std::vector<Entry> sample_entries() {
  // Edge values: times 0 and UINT64_MAX, an empty peer, a multi-byte UTF-8 peer, a prev that is
  // not hex at all, texts that need escaping, and an empty reason.
  return {
      entry_of(entry::SessionStarted{.peer = "1", .role = SessionRole::Host, .grants = kSomeGrants}, 0),
      entry_of(entry::SessionStarted{.peer = "", .role = SessionRole::Viewer, .grants = std::nullopt}),
      entry_of(entry::GrantsChanged{.peer = "\xe2\x82\xac", .grants = Grants{}}, 1, std::string(64, 'f')),
      entry_of(entry::SessionEnded{.peer = "p", .role = SessionRole::Host, .reason = "\\/\"", .duration_ms = 1,
                                   .bytes = UINT64_MAX},
               UINT64_MAX, "not hex at all"),
      entry_of(entry::UnattendedChanged{.enabled = false}),
      entry_of(entry::FileFailed{.peer = "p", .path = "\x1f", .reason = ""}),
  };
}

// A written line never holds a line feed, since the file uses line feeds to separate entries.
TEST(JournalRoundTrip, EveryWrittenLineReadsBackEqual) {
  for (const Entry& e : sample_entries()) {
    const std::string line = line_of(e);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = parse_entry(line);
    ASSERT_TRUE(back) << line << ": " << back.error().text();
    EXPECT_EQ(*back, e) << line;
  }
}

// Seed 7 makes the 500 entries the same on every run.
TEST(JournalRoundTrip, RandomEntriesReadBackEqual) {
  std::mt19937_64 rng(7);
  auto text = [&] {
    std::string s;
    // Each text has 0 to 7 characters.
    const std::size_t n = rng() % 8;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng() % 0x80));  // ASCII, controls included
    return s;
  };
  for (int i = 0; i < 500; ++i) {
    // Only indexes 0, 2, 9, 11 and 13 are built as their own kind; every other index becomes
    // Pinned.
    const std::size_t index = rng() % std::variant_size_v<EntryKind>;
    EntryKind kind;
    switch (index) {
      case 0: kind = entry::SessionStarted{text(), SessionRole(rng() % 2), rng() % 2 ? std::optional(kSomeGrants) : std::nullopt}; break;
      case 2: kind = entry::SessionEnded{text(), SessionRole(rng() % 2), text(), rng(), rng()}; break;
      case 9: kind = entry::UnattendedChanged{rng() % 2 == 0}; break;
      case 11: kind = entry::FileSent{text(), text(), rng()}; break;
      case 13: kind = entry::FileFailed{text(), text(), text()}; break;
      default: kind = entry::Pinned{text()}; break;
    }
    // prev is random text, because the reader takes any string there.
    const Entry e = entry_of(std::move(kind), rng(), text());
    auto back = parse_entry(line_of(e));
    ASSERT_TRUE(back) << line_of(e);
    EXPECT_EQ(*back, e) << line_of(e);
  }
}

// ---------------------------------------------------------------------------
// Lines and the tail

struct TailCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;  // the non-empty lines; the last gives the tail
};

class JournalTail : public ::testing::TestWithParam<TailCase> {};

// journal_lines yields only non-empty lines; LF, CR LF and a bare CR each end a line. tail_of
// hashes the last of them, or gives "" when there are none.
TEST_P(JournalTail, IsTheHashOfTheLastNonEmptyLine) {
  const auto& c = GetParam();
  std::vector<std::string> lines;
  for (auto l : journal_lines(c.text)) lines.emplace_back(l);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(tail_of(c.text), c.lines.empty() ? "" : sha256_hex(c.lines.back()));
}

// In "a\rb\r\r\nc", the CR after b ends b and the CR LF ends an empty line, which is dropped,
// giving a, b and c. A line of spaces is kept, and bytes that are not UTF-8 are hashed as they
// are.
INSTANTIATE_TEST_SUITE_P(
    Table, JournalTail,
    ::testing::Values(TailCase{"empty", "", {}}, TailCase{"only_empty_lines", "\n\r\n\n", {}},
                      TailCase{"terminated", "a\nb\n", {"a", "b"}},
                      TailCase{"crlf_and_empty_lines_at_the_end", "a\r\nb\r\n\n\r\n", {"a", "b"}},
                      TailCase{"no_final_line_feed", "a\nbc", {"a", "bc"}},
                      TailCase{"a_final_carriage_return_ends_a_line", "a\nb\r", {"a", "b"}},
                      TailCase{"carriage_returns_end_lines_alike", "a\rb\r\r\nc", {"a", "b", "c"}},
                      TailCase{"spaces_are_a_line", "a\n  \n", {"a", "  "}},
                      TailCase{"not_utf8_is_hashed_as_is", "a\n\xff\xfe\n", {"a", "\xff\xfe"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The chain

// Lines as the journal's writer chains them.
std::vector<std::string> chained(std::size_t n) {
  std::vector<std::string> lines;
  std::string prev;
  for (std::size_t i = 0; i < n; ++i) {
    lines.push_back(line_of(entry_of(entry::Pinned{.peer = "peer" + std::to_string(i)}, i, prev)));
    prev = sha256_hex(lines.back());
  }
  return lines;
}

// Each line, the last one included, is followed by end.
std::string joined(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string text;
  for (const auto& l : lines) text += l + std::string(end);
  return text;
}

// The readable lines' peers, newest first, with '!' for those not intact.
std::vector<std::string> shown(const Reading& r) {
  // std::get assumes every readable line is Pinned, which holds for all the chain texts here.
  std::vector<std::string> out;
  for (const Verified& v : r.entries) {
    out.push_back(std::get<entry::Pinned>(v.entry.kind).peer + (v.intact ? "" : "!"));
  }
  return out;
}

struct ChainCase {
  const char* name;
  std::string text;
  std::vector<std::string> entries;
  std::uint64_t total;
  std::uint64_t breaks;
};

class JournalChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(JournalChain, ReadingCountsTheWholeFile) {
  const auto& c = GetParam();
  // A limit of 100 is above every case's line count, so entries hold every readable line.
  const Reading r = verify(c.text, 100);
  EXPECT_EQ(shown(r), c.entries);
  EXPECT_EQ(r.total, c.total);
  EXPECT_EQ(r.breaks, c.breaks);
}

// Four chained lines, built once and shared by the chain cases.
const std::vector<std::string> kLines = chained(4);

// A copy of kLines with line i replaced, so that only the lines after it see a changed hash.
std::vector<std::string> with(std::size_t i, std::string replacement) {
  auto lines = kLines;
  lines[i] = std::move(replacement);
  return lines;
}

// A copy of kLines with line i removed, so the next line's prev names a line that is absent.
std::vector<std::string> without(std::size_t i) {
  auto lines = kLines;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  return lines;
}

std::string edited(std::string line) {
  line.replace(line.find("peer1"), 5, "peerX");
  return line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JournalChain,
    ::testing::Values(
        ChainCase{"empty", "", {}, 0, 0},
        ChainCase{"only_empty_lines", "\n\r\n\n", {}, 0, 0},
        ChainCase{"intact", joined(kLines), {"peer3", "peer2", "peer1", "peer0"}, 4, 0},
        ChainCase{"intact_with_crlf_and_blank_lines", "\n" + joined(kLines, "\r\n\n"),
                  {"peer3", "peer2", "peer1", "peer0"}, 4, 0},
        ChainCase{"edited_line_breaks_the_next", joined(with(1, edited(kLines[1]))),
                  {"peer3", "peer2!", "peerX", "peer0"}, 4, 1},
        ChainCase{"edited_last_line_shows_no_break", joined(with(3, kLines[3] + " ")),
                  {"peer3", "peer2", "peer1", "peer0"}, 4, 0},
        ChainCase{"removed_line_breaks_the_next", joined(without(2)), {"peer3!", "peer1", "peer0"}, 3, 1},
        ChainCase{"cut_off_oldest_line", joined(without(0)), {"peer3", "peer2", "peer1!"}, 3, 1},
        ChainCase{"unparsable_line_is_a_break_and_so_is_the_next", joined(with(1, "{\"atMs\":")),
                  {"peer3", "peer2!", "peer0"}, 4, 2},
        ChainCase{"unknown_kind_line", joined(with(1, R"({"atMs":1,"prev":"","kind":"x","peer":"peer1"})")),
                  {"peer3", "peer2!", "peer0"}, 4, 2},
        ChainCase{"line_of_spaces", joined(with(1, "   ")), {"peer3", "peer2!", "peer0"}, 4, 2},
        ChainCase{"not_utf8_line_is_one_break_among_readable_lines", joined(with(1, "{\"\xff\"}")),
                  {"peer3", "peer2!", "peer0"}, 4, 2},
        ChainCase{"first_line_with_a_link_alone",
                  line_of(entry_of(entry::Pinned{.peer = "peer0"}, 0, std::string(64, '0'))) + "\n", {"peer0!"}, 1, 1},
        ChainCase{"uppercase_link_is_not_intact",
                  kLines[0] + "\n" + line_of(entry_of(entry::Pinned{.peer = "peer1"}, 1, [] {
                    std::string up = sha256_hex(kLines[0]);
                    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    return up;
                  }())),
                  {"peer1!", "peer0"}, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit cuts entries from the newest end, and 0 gives none. total and breaks always cover the
// whole text.
TEST(JournalChain, LimitCutsEntriesButNotCounts) {
  const std::string text = joined(with(1, "garbage"));
  for (const auto& [limit, expected] : std::vector<std::pair<std::uint64_t, std::vector<std::string>>>{
           {0, {}}, {1, {"peer3"}}, {2, {"peer3", "peer2!"}}, {3, {"peer3", "peer2!", "peer0"}},
           {UINT64_MAX, {"peer3", "peer2!", "peer0"}}}) {
    const Reading r = verify(text, limit);
    EXPECT_EQ(shown(r), expected) << limit;
    EXPECT_EQ(r.total, 4u);
    EXPECT_EQ(r.breaks, 2u);
  }
}

TEST(JournalChain, VerifiedIsRebuiltFromTheEntry) {
  const std::string line = R"({ "zz":1, "atMs":9, "kind":"pinned", "peer":"\u0070", "prev":"" })";
  const Reading r = verify(line, 1);
  ASSERT_EQ(r.entries.size(), 1u);
  std::string out;
  json::Writer w(out);
  write_verified(r.entries[0], w);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, R"({"intact":true,"atMs":9,"prev":"","kind":"pinned","peer":"p"})");
}

// ---------------------------------------------------------------------------
// Readings on the pipe

std::string reading_text(const Reading& r) {
  std::string out;
  json::Writer w(out);
  write_reading(r, w);
  EXPECT_TRUE(w.finish());
  return out;
}

// The empty Reading still writes every member. Elements keep their given order, each with intact
// before the entry's members, and total and breaks come last.
TEST(JournalReading, WrittenFormIsFlatAndOrdered) {
  EXPECT_EQ(reading_text(Reading{}), R"({"entries":[],"total":0,"breaks":0})");
  const Reading r{.entries = {Verified{.intact = false, .entry = entry_of(entry::Pinned{.peer = "p"}, 7, "ab")},
                              Verified{.intact = true,
                                       .entry = entry_of(entry::SessionStarted{.peer = "q", .role = SessionRole::Viewer, .grants = std::nullopt},
                                                         6)}},
                  .total = 3,
                  .breaks = 2};
  EXPECT_EQ(reading_text(r),
            R"({"entries":[{"intact":false,"atMs":7,"prev":"ab","kind":"pinned","peer":"p"},)"
            R"({"intact":true,"atMs":6,"prev":"","kind":"session_started","peer":"q","role":"viewer","grants":null}],)"
            R"("total":3,"breaks":2})");
}

// breaks at UINT64_MAX and a total that does not match the entry count round-trip as given, so
// read_reading does not check them against entries.
TEST(JournalReading, EveryWrittenReadingReadsBackEqual) {
  Reading r{.entries = {}, .total = 9, .breaks = UINT64_MAX};
  bool intact = false;
  // intact alternates, starting with true for the first sample.
  for (Entry& e : sample_entries()) r.entries.push_back(Verified{.intact = intact = !intact, .entry = std::move(e)});
  for (const Reading& sample : {Reading{}, r}) {
    auto value = json::parse(reading_text(sample));
    ASSERT_TRUE(value);
    auto back = read_reading(*value);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, sample);
  }
}

constexpr const char* kElement = R"({"intact":true,"atMs":1,"prev":"","kind":"pinned","peer":"p"})";

// Wraps one element in a Reading with total 1 and breaks 0.
std::string reading_with(std::string element) {
  return R"({"entries":[)" + element + R"(],"total":1,"breaks":0})";
}

class JournalReadingReader : public ::testing::TestWithParam<LineCase> {};

// The text must parse as JSON first. read_reading then applies the rules to the parsed value.
TEST_P(JournalReadingReader, FollowsTheStrictRules) {
  const auto& c = GetParam();
  auto value = json::parse(c.line);
  ASSERT_TRUE(value) << value.error().text();
  auto r = read_reading(*value);
  if (std::string_view(c.error).empty()) {
    EXPECT_TRUE(r) << r.error().text();
  } else {
    ASSERT_FALSE(r) << c.line;
    if (std::string_view(c.error) != "*") {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Unknown members are ignored at both levels. A missing intact is reported before any of the
// entry's own fields. An element fails on the same rules as a line.
INSTANTIATE_TEST_SUITE_P(
    Table, JournalReadingReader,
    ::testing::Values(
        LineCase{"extra_members_everywhere",
                 R"({"x":1,"entries":[{"y":[],"intact":true,"atMs":1,"prev":"","kind":"pinned","peer":"p","path":"q"}],"total":1,"breaks":0})",
                 ""},
        LineCase{"not_an_object", "[]", "invalid type: sequence, expected struct Reading"},
        LineCase{"missing_entries", R"({"total":1,"breaks":0})", "missing field `entries`"},
        LineCase{"missing_total", R"({"entries":[],"breaks":0})", "missing field `total`"},
        LineCase{"missing_breaks", R"({"entries":[],"total":0})", "missing field `breaks`"},
        LineCase{"duplicate_total", R"({"entries":[],"total":0,"total":0,"breaks":0})", "duplicate field `total`"},
        LineCase{"negative_breaks", R"({"entries":[],"total":0,"breaks":-1})",
                 "invalid value: integer `-1`, expected u64"},
        LineCase{"entries_not_an_array", R"({"entries":{},"total":0,"breaks":0})",
                 "invalid type: map, expected a sequence"},
        LineCase{"element_not_an_object", reading_with("[true]"), "invalid type: sequence, expected struct Verified"},
        LineCase{"element_without_intact", reading_with(R"({"atMs":1,"prev":"","kind":"pinned","peer":"p"})"),
                 "missing field `intact`"},
        LineCase{"intact_twice", reading_with(R"({"intact":true,"intact":true,"atMs":1,"prev":"","kind":"pinned","peer":"p"})"),
                 "duplicate field `intact`"},
        LineCase{"intact_as_text", reading_with(R"({"intact":"yes","atMs":1,"prev":"","kind":"pinned","peer":"p"})"),
                 R"(invalid type: string "yes", expected a boolean)"},
        LineCase{"missing_intact_is_named_before_the_entry", reading_with(R"({"kind":"pinned"})"),
                 "missing field `intact`"},
        LineCase{"element_kind_outside_the_list",
                 reading_with(R"({"intact":true,"atMs":1,"prev":"","kind":"rebooted","peer":"p"})"), "*"},
        LineCase{"element_missing_member", reading_with(R"({"intact":true,"atMs":1,"prev":"","kind":"pinned"})"),
                 "missing field `peer`"},
        LineCase{"a_valid_element", reading_with(kElement), ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::session
