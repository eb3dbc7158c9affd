/*
 * Tests Journal, the append-only session log in sessions.log under a data folder, against real
 * files and a manual clock. Each appended line carries the clock's time in milliseconds and, in
 * prev, the SHA-256 hex of the line before it, while tail() keeps the hash of the last line.
 * restore_tail rebuilds that tail from the last non-empty line on disk, and read verifies the
 * chain, returning the newest entries first with counts over the whole file. Cases cover missing,
 * damaged, huge and unreadable files, failed appends, text that is not UTF-8, oversized fields and
 * two writers on one file. A final case checks the warnings that failures log.
 */
#include "journal/journal_file.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "runtime/clock.hpp"
#include "support/files.hpp"

namespace zelk::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// 2024-01-01 00:00:00.123 UTC
const auto kStart = std::chrono::system_clock::time_point{} + 1704067200123ms;

// Every journal here uses one ManualClock, so times are fixed and advance only when a test calls
// advance.
class JournalFile : public ::testing::Test {
 protected:
  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path log_path() const { return data_dir() / "sessions.log"; }
  // put writes the log file directly, creating its folder, to set up content that no Journal
  // wrote.
  void put(std::string_view text) {
    fs::create_directories(data_dir());
    write_file(log_path(), text);
  }

  test::TempDir dir_;
  runtime::ManualClock clock_{kStart};
};

// The first line's prev is empty. The second line's prev is the hash of the first line exactly as
// stored, without its line feed. After advancing 1 s, atMs goes from 1704067200123 to
// 1704067201123.
TEST_F(JournalFile, AppendsChainedLinesStampedByTheClock) {
  // append must create the missing folders a and b before its first write.
  Journal journal(dir_.path() / "a" / "b", clock_);  // folders above are missing
  journal.append(entry::Pinned{.peer = "p"});
  clock_.advance(1s);
  journal.append(entry::UnattendedChanged{.enabled = true});

  // Compact JSON, with atMs, prev and kind first and the kind's own members after.
  const std::string first = R"({"atMs":1704067200123,"prev":"","kind":"pinned","peer":"p"})";
  const std::string second = R"({"atMs":1704067201123,"prev":")" + sha256_hex(first) +
                             R"(","kind":"unattended_changed","enabled":true})";
  EXPECT_EQ(read_file(journal.path()), first + "\n" + second + "\n");
  EXPECT_EQ(journal.tail(), sha256_hex(second));

  // read returns the newest entries first, so entries[0] is the later UnattendedChanged. A limit
  // of 1 returns one entry.
  const Reading r = journal.read(10);
  EXPECT_EQ(r.total, 2u);
  EXPECT_EQ(r.breaks, 0u);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_TRUE(r.entries[0].intact && r.entries[1].intact);
  EXPECT_EQ(r.entries[0].entry.kind, EntryKind(entry::UnattendedChanged{.enabled = true}));
  EXPECT_EQ(journal.read(1).entries.size(), 1u);
}

// An explicit time of 0 replaces the clock's time in the line.
TEST_F(JournalFile, GivenTimeIsWrittenAsIs) {
  Journal journal(data_dir(), clock_);
  journal.append(entry::LockedOut{.peer = "p"}, 0);
  EXPECT_EQ(read_file(log_path()), "{\"atMs\":0,\"prev\":\"\",\"kind\":\"locked_out\",\"peer\":\"p\"}\n");
}

// Each case gives the file's text (or no file) and the last non-empty line whose hash the tail
// must be.
struct RestoreCase {
  const char* name;
  std::optional<std::string> file;  // nothing: no journal at all
  std::string last_line;            // "" for the empty tail
};

class JournalRestore : public JournalFile, public ::testing::WithParamInterface<RestoreCase> {};

// restore_tail hashes the last non-empty line with its line end removed and does not parse it. A
// damaged line or one that is not UTF-8 is hashed as stored. A missing file or one of empty lines
// gives an empty tail.
TEST_P(JournalRestore, TailIsTheHashOfTheLastLineAsStored) {
  const auto& c = GetParam();
  if (c.file) put(*c.file);
  Journal journal(data_dir(), clock_);
  ASSERT_TRUE(journal.restore_tail());
  EXPECT_EQ(journal.tail(), c.last_line.empty() ? "" : sha256_hex(c.last_line));
}

// For example, "a\r\nb\r\n\n" gives b: the CR LF is stripped and the trailing empty line is
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, JournalRestore,
    ::testing::Values(RestoreCase{"missing", std::nullopt, ""}, RestoreCase{"empty", "", ""},
                      RestoreCase{"only_empty_lines", "\n\r\n", ""},
                      RestoreCase{"crlf_and_trailing_empty_lines", "a\r\nb\r\n\n", "b"},
                      RestoreCase{"no_final_line_feed", "a\nb", "b"},
                      RestoreCase{"damaged_last_line", "{\"atMs\":1}\n{\"at", "{\"at"},
                      RestoreCase{"not_utf8_anywhere", "\xff\xfe\n{}\n\xc3\n", "\xc3"}),
    [](const auto& info) { return std::string(info.param.name); });

// A valid line comes first, then a line that is not UTF-8. The damaged line counts in total and as
// the single break but is left out of entries. The new entry links to its hash and is intact.
TEST_F(JournalFile, DamagedJournalStartsAndChainsOnFromWhatIsOnDisk) {
  Journal writer(data_dir(), clock_);
  writer.append(entry::Pinned{.peer = "before"});
  {
    std::ofstream out(log_path(), std::ios::binary | std::ios::app);
    out << "\xff damaged \xfe\n";
  }
  // A new Journal starts with an empty tail until restore_tail reads the file.
  Journal journal(data_dir(), clock_);
  ASSERT_TRUE(journal.restore_tail());
  journal.append(entry::Pinned{.peer = "after"});

  // The damaged line is the one break; the line after it links to it.
  const Reading r = journal.read(10);
  EXPECT_EQ(r.total, 3u);
  EXPECT_EQ(r.breaks, 1u);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].entry.kind, EntryKind(entry::Pinned{.peer = "after"}));
  EXPECT_TRUE(r.entries[0].intact);
  EXPECT_TRUE(r.entries[1].intact);
}

// The over-long line is hashed whole, so the next entry links to it. read counts it in total and
// as the single break but cannot return it, which leaves entries with the first line and the new
// one.
TEST_F(JournalFile, ALineTooLongToHoldIsHashedWholeAndReadsAsUnreadable) {
  // Longer than any line the program writes; the line ends after it (a bare
  // carriage return, then CR LF) are no part of it, as for any other line.
  const std::string long_line = "{\"atMs\":1," + std::string(1024 * 1024 + 10, 'x');
  // The long line ends in a bare CR followed by CR LF. Both are line ends, so neither becomes part
  // of the hashed text.
  put("{\"atMs\":0,\"prev\":\"\",\"kind\":\"pinned\",\"peer\":\"a\"}\n" + long_line + "\r\r\n");
  Journal journal(data_dir(), clock_);
  ASSERT_TRUE(journal.restore_tail());
  EXPECT_EQ(journal.tail(), sha256_hex(long_line));
  journal.append(entry::Pinned{.peer = "after"});

  const Reading r = journal.read(10);
  EXPECT_EQ(r.total, 3u);
  EXPECT_EQ(r.breaks, 1u);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].entry.kind, EntryKind(entry::Pinned{.peer = "after"}));
  EXPECT_TRUE(r.entries[0].intact);
  EXPECT_EQ(journal.read(1).entries.size(), 1u);
}

// The 8 GiB file stays sparse: seekp past the end leaves a hole of NUL bytes before a line feed
// and the last line. restore_tail must reach the tail from the file's end.
TEST_F(JournalFile, AHugeJournalRestoresFromItsEnd) {
  // 8 GiB, sparse: reading it whole would not fit in memory.
  const std::string last = R"({"atMs":2,"prev":"","kind":"pinned","peer":"p"})";
  put("");
  {
    std::ofstream out(log_path(), std::ios::binary);
    // The stream opened without app truncates the file that put created, so the file is the hole
    // plus two lines.
    out.seekp((std::streamoff{8} << 30));
    out << "\n" << last << "\n";
  }
  Journal journal(data_dir(), clock_);
  ASSERT_TRUE(journal.restore_tail());
  EXPECT_EQ(journal.tail(), sha256_hex(last));
}

// A folder at the log path makes restore_tail report failure instead of an empty tail.
TEST_F(JournalFile, RestoreFailsWhenTheJournalCannotBeRead) {
  fs::create_directories(log_path());  // a folder where the file should be
  Journal journal(data_dir(), clock_);
  EXPECT_FALSE(journal.restore_tail());
}

// Whatever an entry is given (an ID or a reason of megabytes, control
// characters that escape six times over), the line written is one the reader
// takes, and the chain goes on unbroken.
TEST_F(JournalFile, EveryLineWrittenIsOneTheReaderTakes) {
  // Fields of 2 MiB still give lines the reader takes, all of them intact. Four entries stay under
  // 1 MiB on disk, so long texts are cut before they are written. The PinForgotten peer, oldest
  // and so entries[3], keeps its leading 7s and stays under 64 KiB.
  Journal journal(data_dir(), clock_);
  const std::string huge(2 * 1024 * 1024, '7');
  const std::string controls(2 * 1024 * 1024, '\x01');
  journal.append(entry::PinForgotten{.peer = huge});
  journal.append(entry::FileFailed{.peer = controls, .path = controls, .reason = controls});
  journal.append(entry::SessionEnded{.peer = "p", .role = SessionRole::Host, .reason = huge + "\xC3\xA9" + huge});
  journal.append(entry::Pinned{.peer = "p"});
  const Reading r = journal.read(10);
  EXPECT_EQ(r.total, 4u);
  EXPECT_EQ(r.breaks, 0u);
  ASSERT_EQ(r.entries.size(), 4u);
  for (const auto& e : r.entries) EXPECT_TRUE(e.intact);
  const auto* forgotten = std::get_if<entry::PinForgotten>(&r.entries[3].entry.kind);
  ASSERT_NE(forgotten, nullptr);
  EXPECT_TRUE(forgotten->peer.starts_with("7777"));
  EXPECT_LT(forgotten->peer.size(), 64u * 1024);
  EXPECT_LT(fs::file_size(log_path()), 1024u * 1024);
}

// The file ends in a part line with no line feed, so append first ends that line, and the new
// entry starts on a line of its own. The part line is the single break. The new entry links to the
// part line's hash and is intact.
TEST_F(JournalFile, LineAfterAPartLineStartsALineOfItsOwn) {
  put("{\"atMs\":1,\"pr");
  Journal journal(data_dir(), clock_);
  ASSERT_TRUE(journal.restore_tail());
  journal.append(entry::Pinned{.peer = "p"});

  const std::string text = read_file(log_path());
  EXPECT_TRUE(text.starts_with("{\"atMs\":1,\"pr\n{\"atMs\":1704067200123,")) << text;
  const Reading r = journal.read(10);
  EXPECT_EQ(r.total, 2u);
  EXPECT_EQ(r.breaks, 1u);  // the part line
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_TRUE(r.entries[0].intact);
}

// The blocked append fails without moving the tail. Once the folder can be made again, the next
// entry's prev is still the hash of the a line. The recreated file holds only that entry.
TEST_F(JournalFile, FailedAppendKeepsTheTail) {
  Journal journal(data_dir(), clock_);
  journal.append(entry::Pinned{.peer = "a"});
  const std::string tail = journal.tail();

  // The file at the folder's path keeps append from creating the folder.
  fs::remove_all(data_dir());
  write_file(data_dir(), "a file where the folder should be");
  journal.append(entry::Pinned{.peer = "lost"});
  EXPECT_EQ(journal.tail(), tail);

  fs::remove(data_dir());
  journal.append(entry::Pinned{.peer = "b"});
  const Reading r = journal.read(10);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].entry.prev, tail);
  EXPECT_EQ(r.entries[0].entry.kind, EntryKind(entry::Pinned{.peer = "b"}));
}

// A peer that is not UTF-8 gives no line: the file is never created and the tail stays empty.
TEST_F(JournalFile, TextThatIsNotUtf8IsNotWritten) {
  Journal journal(data_dir(), clock_);
  journal.append(entry::Pinned{.peer = "\xff"});
  EXPECT_EQ(journal.tail(), "");
  EXPECT_FALSE(fs::exists(log_path()));
}

// Each thread has its own Journal on one file and writes 400 lines with 200-byte reasons. All 800
// lines must parse, and all 800 peer and path pairs must be distinct, so no line was interleaved
// or lost.
TEST_F(JournalFile, ConcurrentAppendsNeverMixLines) {
  // Two journals on one file stand for two processes appending at once.
  constexpr int kLines = 400;
  auto writer = [&](std::string name) {
    Journal journal(data_dir(), clock_);
    for (int i = 0; i < kLines; ++i) {
      journal.append(entry::FileFailed{.peer = name, .path = std::to_string(i), .reason = std::string(200, 'x')});
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();

  // UINT64_MAX as the limit returns every readable line.
  const Reading r = Journal(data_dir(), clock_).read(UINT64_MAX);
  EXPECT_EQ(r.total, 2u * kLines);
  ASSERT_EQ(r.entries.size(), 2u * kLines);  // every line readable
  std::set<std::string> seen;
  for (const Verified& v : r.entries) {
    const auto& k = std::get<entry::FileFailed>(v.entry.kind);
    seen.insert(k.peer + k.path);
  }
  EXPECT_EQ(seen.size(), 2u * kLines);
}

// A missing file reads as the default Reading: no entries and zero counts.
TEST_F(JournalFile, MissingJournalReadsEmpty) {
  EXPECT_EQ(Journal(data_dir(), clock_).read(10), Reading{});
}

// read counts the single line x as a line and a break. It neither sets the tail nor rewrites the
// file.
TEST_F(JournalFile, ReadingLeavesFileAndTailAlone) {
  put("x\n");
  Journal journal(data_dir(), clock_);
  const Reading r = journal.read(10);
  EXPECT_EQ(r.total, 1u);
  EXPECT_EQ(r.breaks, 1u);
  EXPECT_EQ(journal.tail(), "");
  EXPECT_EQ(read_file(log_path()), "x\n");
}

// A folder at the log path reads the same as a missing journal.
TEST_F(JournalFile, UnreadableJournalReadsEmpty) {
  fs::create_directories(log_path());
  EXPECT_EQ(Journal(data_dir(), clock_).read(10), Reading{});
}

// The process-wide log can be installed once, so this runs in a child.
TEST_F(JournalFile, FailuresAreLoggedAsWarnings) {
  // Three failures must log one warning each, in this order: restore of a file whose last line is
  // not UTF-8, which still succeeds; an append blocked by a file; and a read of a folder. Reading
  // a missing journal logs nothing. The child prints its lines to stderr and exits 0 only if all
  // of this holds.
  EXPECT_EXIT(
      {
        static std::vector<std::string> lines;
        log::install(std::make_shared<const log::Filter>(*log::Filter::parse("warn")),
                     [](std::string_view l) { lines.emplace_back(l); });
        Journal(data_dir(), clock_).read(10);  // missing: nothing logged
        put("ok\n\xff\n");
        Journal damaged(data_dir(), clock_);
        const bool restored = damaged.restore_tail().has_value();
        fs::remove_all(data_dir());
        write_file(data_dir(), "");
        damaged.append(entry::Pinned{.peer = "p"});
        fs::remove(data_dir());
        fs::create_directories(log_path());
        damaged.read(10);

        const bool ok =
            restored && lines.size() == 3 &&
            lines[0].find(" WARN zelk_remote_core::session: session log damaged error=stream did not contain valid UTF-8") !=
                std::string::npos &&
            lines[1].find(" WARN zelk_remote_core::session: session log not written error=") != std::string::npos &&
            lines[2].find(" WARN zelk_remote_core::session: session log unreadable error=Is a directory") !=
                std::string::npos;
        for (const auto& l : lines) std::fputs(l.c_str(), stderr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::session
