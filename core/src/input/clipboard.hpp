// The system clipboard's text: writing a text from the viewer, opening the
// clipboard with retries, and the read that the engine's clipboard poll makes
// through the same seam. Every write records the clipboard's new sequence
// number and the text, so that the next poll knows its own write and does not
// send the text back to the viewer. Windows: the Win32 clipboard
// (CF_UNICODETEXT). Linux: the X11 CLIPBOARD selection (UTF8_STRING), owned
// by a thread of this process, with a sequence number counted from XFixes
// selection events.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace zelk::clipboard {

class ClipboardError {
 public:
  // "the clipboard memory could not be locked"
  struct Locked {
    friend bool operator==(const Locked&, const Locked&) = default;
  };
  // "the clipboard is held by another program: {}", with the last failed
  // attempt's system error text.
  struct Held {
    std::string text;
    friend bool operator==(const Held&, const Held&) = default;
  };
  // A system error's own text.
  struct Os {
    std::string text;
    friend bool operator==(const Os&, const Os&) = default;
  };

  ClipboardError(Locked e) : detail_(e) {}            // NOLINT: a variant converts
  ClipboardError(Held e) : detail_(std::move(e)) {}  // NOLINT
  ClipboardError(Os e) : detail_(std::move(e)) {}    // NOLINT

  const std::variant<Locked, Held, Os>& detail() const { return detail_; }
  std::string text() const;
  friend bool operator==(const ClipboardError&, const ClipboardError&) = default;

 private:
  std::variant<Locked, Held, Os> detail_;
};

std::string describe_error(const ClipboardError& error);

// The last text written here or read by the poll, and the clipboard's
// sequence number then. One per engine; the poll and the writes each hold
// `mutex` for their whole operation.
struct ClipboardShared {
  std::mutex mutex;
  std::optional<std::string> last_text;
  std::uint32_t last_sequence = 0;
};

// The clipboard's change counter now (GetClipboardSequenceNumber on Windows).
std::uint32_t sequence_number();
// Whether the clipboard holds text now.
bool has_text();

// The clipboard, open on the calling thread until this is dropped.
class OpenClipboard {
 public:
  OpenClipboard(OpenClipboard&& other) noexcept;
  OpenClipboard& operator=(OpenClipboard&&) = delete;
  OpenClipboard(const OpenClipboard&) = delete;
  ~OpenClipboard();

  Result<void, ClipboardError> empty();
  // Puts the text (UTF-16 units, the terminating 0 included) on the clipboard.
  Result<void, ClipboardError> put_text(std::u16string_view units);
  // The text on the clipboard up to its first 0 unit, as UTF-8; nothing when it holds no text.
  std::optional<std::string> read_text();

  // One attempt to open; the error is the system's text.
  static Result<OpenClipboard, std::string> try_open();

 private:
  OpenClipboard() = default;
  bool open_ = false;
};

// Up to 5 attempts, 10 ms after each failure (the last included); `Held` with
// the text of the fifth failure.
Result<OpenClipboard, ClipboardError> open_clipboard_retrying();

// Writes the text and records it with the clipboard's new sequence number;
// the caller holds the record's lock. On failure the record is unchanged.
Result<void, ClipboardError> set_clipboard_text(ClipboardShared& record, std::string text);

// Texts longer than this are not sent to the viewer.
inline constexpr std::size_t kMaxPolledText = 1'000'000;

// One clipboard check of the engine's poll: when the sequence number moved,
// records it and reads the text; a text that is new (not the last one, not
// over the limit) becomes the last text and is returned for the viewer. The
// caller holds the record's lock. A write of `set_clipboard_text` is never
// returned.
std::optional<std::string> poll_clipboard_text(ClipboardShared& record);

}  // namespace zelk::clipboard
