// The Windows side of the clipboard: CF_UNICODETEXT on the Win32 clipboard,
// opened without an owner window on the calling thread.
#include <cstring>
#include <utility>

#include "input/clipboard.hpp"
#include "input/os_error_win32.hpp"
#include "system/utf.hpp"
#include "system/win32_support.hpp"

namespace zelk::clipboard {
namespace {

// Builds an OS error from the thread's last Win32 error text, so it must run straight after the
// failing call, before any other call can replace that error.
ClipboardError os_failure() { return ClipboardError(ClipboardError::Os{input::win32::last_error_text()}); }

}  // namespace

std::uint32_t sequence_number() { return ::GetClipboardSequenceNumber(); }

bool has_text() { return ::IsClipboardFormatAvailable(CF_UNICODETEXT) != 0; }

// Opens with no owner window; open_ is set only after OpenClipboard succeeds, so the destructor
// closes only a clipboard this object opened.
Result<OpenClipboard, std::string> OpenClipboard::try_open() {
  if (!::OpenClipboard(nullptr)) return fail(input::win32::last_error_text());
  OpenClipboard open;
  open.open_ = true;
  return open;
}

// The moved-from object is left with open_ false, so only one of the two ever closes the
// clipboard.
OpenClipboard::OpenClipboard(OpenClipboard&& other) noexcept : open_(std::exchange(other.open_, false)) {}

OpenClipboard::~OpenClipboard() {
  if (open_) ::CloseClipboard();
}

Result<void, ClipboardError> OpenClipboard::empty() {
  if (!::EmptyClipboard()) return fail(os_failure());
  return {};
}

Result<void, ClipboardError> OpenClipboard::put_text(std::u16string_view units) {
  const std::size_t bytes = units.size() * sizeof(char16_t);
  // The handle stays ours until SetClipboardData accepts it; each failure before that frees it.
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory) return fail(os_failure());
  void* locked = ::GlobalLock(memory);
  if (!locked) {
    ::GlobalFree(memory);
    return fail(ClipboardError(ClipboardError::Locked{}));
  }
  std::memcpy(locked, units.data(), bytes);
  ::GlobalUnlock(memory);
  if (!::SetClipboardData(CF_UNICODETEXT, memory)) {
    // Taken before GlobalFree so that the freeing call cannot change the reported error.
    auto error = os_failure();
    ::GlobalFree(memory);  // still ours: the clipboard did not take it
    return fail(std::move(error));
  }
  return {};
}

std::optional<std::string> OpenClipboard::read_text() {
  HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
  if (!data) return std::nullopt;
  const auto* units = static_cast<const char16_t*>(::GlobalLock(data));
  if (!units) return std::nullopt;
  // The block may be larger than the text, so the scan stops at the first NUL or at the block's
  // end, whichever comes first; a block with no NUL yields all of its units.
  const std::size_t limit = ::GlobalSize(data) / sizeof(char16_t);
  std::size_t length = 0;
  while (length < limit && units[length] != 0) ++length;
  std::string text = system::utf::to_utf8(std::u16string_view(units, length));
  ::GlobalUnlock(data);
  return text;
}

}  // namespace zelk::clipboard
