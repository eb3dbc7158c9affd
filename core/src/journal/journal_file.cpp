#include "journal/journal_file.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include "base/digest.hpp"
#include "logging/log.hpp"
#include "system/append_file.hpp"
#include "system/fs.hpp"
#include "system/plain_file.hpp"
#include "system/utf.hpp"

namespace zelk::session {
namespace {

constexpr std::string_view kTarget = "zelk_remote_core::session";

// The lines this program writes are a few hundred bytes (a file path makes
// one longer); a longer one can only be damage. It is hashed as it streams
// by instead of being held, and reads as unreadable.
constexpr std::uint64_t kMaxJournalLineBytes = 1024 * 1024;
// The most a text of a line (a peer, a reason, a path) keeps: three of them,
// escaped six times over at worst, still make a line the reader takes.
constexpr std::size_t kMaxJournalTextBytes = 16 * 1024;

// Cuts a longer text at a character boundary and marks the cut.
void bound_text(std::string& text) {
  if (text.size() <= kMaxJournalTextBytes) return;
  std::size_t end = kMaxJournalTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "\xE2\x80\xA6";  // "…"
}

// Every line the journal writes must be one its reader accepts, whatever
// the outside gave the entry.
void bound_texts(EntryKind& kind) {
  std::visit(
      [](auto& e) {
        if constexpr (requires { e.peer; }) bound_text(e.peer);
        if constexpr (requires { e.reason; }) bound_text(e.reason);
        if constexpr (requires { e.path; }) bound_text(e.path);
      },
      kind);
}
// How much of the file one read takes.
constexpr std::size_t kJournalChunkBytes = 64 * 1024;

// A line feed, a carriage return or both end a line alike: a journal whose
// last line was cut or edited elsewhere goes on chaining as it reads.
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The file's bytes, read backwards a chunk at a time.
class BackwardBytes {
 public:
  explicit BackwardBytes(const system::plain_file::File& file) : file_(file) {}

  Result<char, OsError> at(std::uint64_t offset) {
    if (offset < start_ || offset >= start_ + chunk_.size()) {
      start_ = offset >= kJournalChunkBytes ? offset + 1 - kJournalChunkBytes : 0;
      chunk_.resize(static_cast<std::size_t>(offset + 1 - start_));
      auto n = file_.read_at(start_, chunk_);
      if (!n) return fail(std::move(n.error()));
      chunk_.resize(*n);
      if (offset >= start_ + chunk_.size()) return fail(OsError::from_errno(EIO));  // cut short meanwhile
    }
    return chunk_[static_cast<std::size_t>(offset - start_)];
  }

 private:
  const system::plain_file::File& file_;
  std::uint64_t start_ = 0;
  std::string chunk_;
};

// Where the last non-empty line lies; nothing when there is none.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
Result<std::optional<Span>, OsError> last_line(const system::plain_file::File& file, std::uint64_t size) {
  BackwardBytes bytes(file);
  std::uint64_t end = size;
  for (; end > 0; --end) {
    auto c = bytes.at(end - 1);
    if (!c) return fail(std::move(c.error()));
    if (!is_line_end(*c)) break;
  }
  if (end == 0) return std::optional<Span>();
  std::uint64_t start = end;
  for (; start > 0; --start) {
    auto c = bytes.at(start - 1);
    if (!c) return fail(std::move(c.error()));
    if (is_line_end(*c)) break;
  }
  return std::optional<Span>(Span{start, end});
}

}  // namespace

Journal::Journal(const std::filesystem::path& data_dir, runtime::Clock& clock)
    : path_(data_dir / kJournalFileName), clock_(&clock) {}

Result<void, OsError> Journal::restore_tail() {
  // From the end of the file: a start reads the last line, not the journal.
  auto file = system::plain_file::open_regular(path_);
  if (!file) {
    if (system::plain_file::not_found(file.error())) {
      tail_.clear();
      return {};
    }
    return fail(std::move(file.error()));
  }
  auto size = file->size();
  if (!size) return fail(std::move(size.error()));
  auto span = last_line(*file, *size);
  if (!span) return fail(std::move(span.error()));
  if (!*span) {
    tail_.clear();
    return {};
  }
  // Damage never stops the start: losing remote access over one bad byte is
  // worse than a visible break. The tail is the hash of the last non-empty
  // line exactly as stored, readable or not, which is the link a reading
  // expects after it; so the next line chains on from what is on disk and
  // the damaged line alone shows as a break.
  digest::Sha256Stream hash;
  std::string line;
  const std::uint64_t length = (*span)->end - (*span)->start;
  std::string chunk(kJournalChunkBytes, '\0');
  for (std::uint64_t at = (*span)->start; at < (*span)->end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), (*span)->end - at));
    auto n = file->read_at(at, std::span(chunk.data(), want));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(OsError::from_errno(EIO));  // cut short meanwhile
    const std::string_view piece(chunk.data(), *n);
    hash.update(piece);
    if (length <= kMaxJournalLineBytes) line.append(piece);
    at += *n;
  }
  if (length > kMaxJournalLineBytes || !system::utf::is_valid_utf8(line)) {
    log::warn(kTarget, "session log damaged",
              {log::display("error", length > kMaxJournalLineBytes
                                         ? std::string_view("its last line is too long to be one of its lines")
                                         : std::string_view("stream did not contain valid UTF-8")),
               log::display("path", path_.string())});
  }
  tail_ = digest_hex(hash.finish());
  return {};
}

void Journal::append(EntryKind kind) { append(std::move(kind), unix_ms(clock_->now_wall())); }

void Journal::append(EntryKind kind, std::uint64_t at_ms) {
  bound_texts(kind);
  const Entry entry{.at_ms = at_ms, .prev = tail_, .kind = std::move(kind)};
  auto line = entry_line(entry);
  if (!line) {
    log::warn(kTarget, "session log not written", {log::display("error", line.error().text())});
    return;
  }
  if (const auto folder = path_.parent_path(); !folder.empty()) {
    if (auto made = system::fs::create_dir_all(folder); !made) {
      log::warn(kTarget, "session log not written", {log::display("error", made.error())});
      return;
    }
  }
  std::string bytes = *line;
  bytes.push_back('\n');
  if (auto written = system::append_file::append_line_bytes(path_, bytes); !written) {
    log::warn(kTarget, "session log not written", {log::display("error", written.error())});
    return;
  }
  tail_ = sha256_hex(*line);
}

Reading Journal::read(std::uint64_t limit) const {
  // In pieces, so that a large journal costs time but not its size in memory.
  const auto unreadable = [&](const OsError& error) {
    log::warn(kTarget, "session log unreadable", {log::display("error", error)});
    return Reading{};
  };
  auto file = system::plain_file::open_regular(path_);
  if (!file) {
    if (system::plain_file::not_found(file.error())) return {};
    return unreadable(file.error());
  }
  ChainCheck check(limit);
  std::string line;
  // A line too long to hold, known by its hash as it streams by.
  std::optional<digest::Sha256Stream> long_line;
  const auto end_line = [&] {
    if (long_line) {
      check.add_unreadable(digest_hex(long_line->finish()));
      long_line.reset();
      return;
    }
    if (!line.empty()) check.add(line);
    line.clear();
  };
  std::string chunk(kJournalChunkBytes, '\0');
  for (std::uint64_t offset = 0;;) {
    auto n = file->read_at(offset, chunk);
    if (!n) return unreadable(n.error());
    if (*n == 0) break;
    offset += *n;
    std::string_view rest(chunk.data(), *n);
    for (;;) {
      const std::size_t end = rest.find_first_of("\r\n");
      const std::string_view piece = rest.substr(0, end);
      if (!long_line && line.size() + piece.size() > kMaxJournalLineBytes) {
        long_line.emplace();
        long_line->update(line);
        line.clear();
      }
      if (long_line) {
        long_line->update(piece);
      } else {
        line.append(piece);
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      end_line();
    }
  }
  end_line();
  return std::move(check).finish();
}

}  // namespace zelk::session
