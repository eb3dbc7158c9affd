// The engine's side of "sessions.log": restoring the chain's tail at start,
// appending lines, and reading the file afresh for the Journal query.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "journal/journal.hpp"
#include "runtime/clock.hpp"

namespace zelk::session {

// The journal's file name inside the data folder.
inline constexpr std::string_view kJournalFileName = "sessions.log";

// The journal of one engine: its path and the tail, the link that the next
// appended line carries as "prev". Owned by the engine and used only on the
// engine's task, so it needs no lock; other processes may read or append to
// the file meanwhile.
class Journal {
 public:
  // The journal "sessions.log" in `data_dir`, with an empty tail until
  // `restore_tail` runs.
  explicit Journal(const std::filesystem::path& data_dir,
                   runtime::Clock& clock = runtime::default_clock());

  // Sets the tail from the file: "" when it is missing or holds no line.
  // Only the file's last line is read, from its end. Fails only when the file
  // exists and cannot be read (a FIFO or other non-regular file in its place
  // included); damage inside it never stops the engine, and a last line that
  // is not UTF-8 or too long to be one of ours is logged as "session log
  // damaged".
  Result<void, OsError> restore_tail();

  // Appends one line stamped with the clock's wall time. A failure is logged
  // as "session log not written" and leaves the tail as it was; the caller is
  // not told.
  void append(EntryKind kind);
  void append(EntryKind kind, std::uint64_t at_ms);

  // The file read afresh, in pieces, and checked, keeping the newest `limit`
  // readable lines. A missing file gives the empty reading; one that cannot be read is
  // logged as "session log unreadable" and gives the empty reading too.
  Reading read(std::uint64_t limit) const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& tail() const { return tail_; }

 private:
  std::filesystem::path path_;
  runtime::Clock* clock_;
  std::string tail_;
};

}  // namespace zelk::session
