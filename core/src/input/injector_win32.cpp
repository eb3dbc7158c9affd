// The Windows side of the injector's sink: SendInput, one call per event, and
// GetCursorPos.
#include <vector>

#include "input/injector.hpp"
#include "input/os_error_win32.hpp"
#include "system/win32_support.hpp"

namespace zelk::input {
namespace {

INPUT to_input(const InputRecord& record) {
  INPUT in{};
  if (const auto* m = std::get_if<MouseRecord>(&record)) {
    in.type = INPUT_MOUSE;
    in.mi.dx = m->dx;
    in.mi.dy = m->dy;
    in.mi.mouseData = m->mouse_data;
    in.mi.dwFlags = m->flags;
    in.mi.time = m->time;
    in.mi.dwExtraInfo = static_cast<ULONG_PTR>(m->extra_info);
  } else {
    const auto& k = std::get<KeyboardRecord>(record);
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = k.vk;
    in.ki.wScan = k.scan;
    in.ki.dwFlags = k.flags;
    in.ki.time = k.time;
    in.ki.dwExtraInfo = static_cast<ULONG_PTR>(k.extra_info);
  }
  return in;
}

// Stateless; used by every input thread at once.
class SendInputSink final : public InputSink {
 public:
  Result<void, InjectError> send(std::span<const InputRecord> records) override {
    std::vector<INPUT> inputs;
    inputs.reserve(records.size());
    for (const auto& r : records) inputs.push_back(to_input(r));
    const UINT sent = ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent != inputs.size()) {
      const auto hr = win32::last_hresult();
      return fail(InjectError(InjectError::System{hr, win32::error_text(hr)}));
    }
    return {};
  }

  std::optional<Point> cursor_pos() override {
    POINT p{};
    if (!::GetCursorPos(&p)) return std::nullopt;
    return Point{p.x, p.y};
  }
};

}  // namespace

InputSink& system_input_sink() {
  static SendInputSink sink;
  return sink;
}

}  // namespace zelk::input
