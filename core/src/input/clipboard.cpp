/*
 * Error texts and the two clipboard operations that share a ClipboardShared record: a write
 * records its own sequence number and text, so that the poll, which skips unchanged sequence
 * numbers and repeated texts, never hands that write back. The caller holds the record's mutex for
 * both.
 */
#include "input/clipboard.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/variant.hpp"
#include "system/utf.hpp"

namespace zelk::clipboard {

std::string ClipboardError::text() const {
  return std::visit(Overloaded{
                        [](const Locked&) { return std::string("the clipboard memory could not be locked"); },
                        [](const Held& e) { return fmt::format("the clipboard is held by another program: {}", e.text); },
                        [](const Os& e) { return e.text; },
                    },
                    detail_);
}

std::string describe_error(const ClipboardError& error) { return error.text(); }

Result<OpenClipboard, ClipboardError> open_clipboard_retrying() {
  std::string last;
  // It sleeps after every failure, the fifth included, so a clipboard held throughout costs about
  // 50 ms.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto opened = OpenClipboard::try_open();
    if (opened) return std::move(*opened);
    last = std::move(opened.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail(ClipboardError(ClipboardError::Held{std::move(last)}));
}

Result<void, ClipboardError> set_clipboard_text(ClipboardShared& record, std::string text) {
  std::u16string units = system::utf::to_utf16(text);
  // put_text expects the terminating zero unit.
  units.push_back(u'\0');
  {
    auto open = open_clipboard_retrying();
    if (!open) return fail(std::move(open.error()));
    // These early returns leave `record` untouched, so a failed write is not mistaken for our own
    // later.
    if (auto emptied = open->empty(); !emptied) return emptied;
    if (auto put = open->put_text(units); !put) return put;
  }  // closed here, before the sequence number is read
  // Read after closing, so the number already counts this write and the next poll finds it equal
  // and returns nothing.
  record.last_sequence = sequence_number();
  record.last_text = std::move(text);
  return {};
}

std::optional<std::string> poll_clipboard_text(ClipboardShared& record) {
  const std::uint32_t now = sequence_number();
  if (now == record.last_sequence) return std::nullopt;
  // Recorded before reading, so a clipboard without text or one that will not open is not retried
  // until it changes again.
  record.last_sequence = now;
  if (!has_text()) return std::nullopt;
  auto open = open_clipboard_retrying();
  if (!open) return std::nullopt;
  auto text = open->read_text();
  // A text over the limit is not recorded as the last text; one equal to the last text, even if
  // another program wrote it, is not returned.
  if (!text || text->size() > kMaxPolledText || text == record.last_text) return std::nullopt;
  record.last_text = *text;
  return text;
}

}  // namespace zelk::clipboard
