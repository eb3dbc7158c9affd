#include "journal/journal_file.hpp"

#include <utility>

#include "logging/log.hpp"
#include "system/append_file.hpp"
#include "system/fs.hpp"
#include "system/plain_file.hpp"
#include "system/utf.hpp"

namespace zelk::session {
namespace {

constexpr std::string_view kTarget = "zelk_remote_core::session";

}  // namespace

Journal::Journal(const std::filesystem::path& data_dir, runtime::Clock& clock)
    : path_(data_dir / kJournalFileName), clock_(&clock) {}

Result<void, OsError> Journal::restore_tail() {
  auto text = system::plain_file::read_all(path_);
  if (!text) {
    if (system::plain_file::not_found(text.error())) {
      tail_.clear();
      return {};
    }
    return fail(std::move(text.error()));
  }
  // Damage never stops the start: losing remote access over one bad byte is
  // worse than a visible break. The tail is the hash of the last non-empty
  // line exactly as stored, readable or not, which is the link a reading
  // expects after it; so the next line chains on from what is on disk and
  // the damaged line alone shows as a break.
  if (!system::utf::is_valid_utf8(*text)) {
    log::warn(kTarget, "session log damaged",
              {log::display("error", "stream did not contain valid UTF-8"),
               log::display("path", path_.string())});
  }
  tail_ = tail_of(*text);
  return {};
}

void Journal::append(EntryKind kind) { append(std::move(kind), unix_ms(clock_->now_wall())); }

void Journal::append(EntryKind kind, std::uint64_t at_ms) {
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
  auto text = system::plain_file::read_all(path_);
  if (!text) {
    if (!system::plain_file::not_found(text.error())) {
      log::warn(kTarget, "session log unreadable", {log::display("error", text.error())});
    }
    return {};
  }
  return verify(*text, limit);
}

}  // namespace zelk::session
