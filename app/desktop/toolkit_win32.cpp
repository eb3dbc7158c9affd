// The toolkit on Windows: plain Win32 windows and common controls (version 6
// through the executable's manifest), the notification-area icon, and the
// dialog keyboard navigation of each top-level window.
// Asio before the system headers: it must see WinSock 2 first.
#include "desktop/run.hpp"
#include "system/win32_support.hpp"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <map>
#include <memory>


namespace zelk::desktop {
namespace {

using system::win32::narrow;
using system::win32::wide;

// Registered by make_system_toolkit with window_proc and used for every top-level window
// create_window makes; controls use the system classes instead.
constexpr wchar_t kClassName[] = L"ZelkRemoteWindow";
// Posted by the functions waker returns; handle turns it into a Wake event for the window it was
// posted to.
constexpr UINT kWakeMessage = WM_USER + 100;
// The callback message the notification icon sends to its owner window; its lparam carries the
// mouse message that handle reads.
constexpr UINT kTrayMessage = WM_APP + 1;
// The resource id of the icon make_system_toolkit loads for windows, the tray and balloons.
constexpr int kIconResource = 32512;
// Control ids start above IDOK and IDCANCEL, which the dialog navigation sends.
constexpr Control kFirstId = 100;

class Win32Toolkit;
// Set by the constructor and cleared by the destructor; while it is null, window_proc gives
// messages default handling.
Win32Toolkit* g_toolkit = nullptr;  // the one toolkit of the UI thread

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

class Win32Toolkit final : public Toolkit {
 public:
  // Reads the screen's horizontal dpi, falling back to 96 when no screen device context is
  // available. The toolkit owns icon and destroys it in the destructor.
  explicit Win32Toolkit(HICON icon) : icon_(icon) {
    HDC screen = ::GetDC(nullptr);
    dpi_ = screen ? ::GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) ::ReleaseDC(nullptr, screen);
    g_toolkit = this;
  }
  ~Win32Toolkit() override {
    // The tray icon is removed first so it does not linger, then brushes, fonts, the popup menu
    // and the icon are freed; windows themselves are not destroyed here.
    hide_tray();
    for (auto& [id, item] : items_) {
      if (item.brush) ::DeleteObject(item.brush);
    }
    for (auto& [id, font] : fonts_) ::DeleteObject(font);
    if (menu_) ::DestroyMenu(menu_);
    if (icon_) ::DestroyIcon(icon_);
    g_toolkit = nullptr;
  }

  int dpi() const override { return dpi_; }

  Result<FontId> create_font(const FontSpec& spec) override {
    HFONT font = ::CreateFontW(spec.height, 0, 0, 0, spec.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, VARIABLE_PITCH,
                               wide(spec.family).c_str());
    if (!font) return fail(Error(system::win32::last_os_error()));
    // Ids are the count plus one, so the first is 1 and 0 stays free as "no font", which
    // create_control replaces with default_font_.
    const FontId id = static_cast<FontId>(fonts_.size() + 1);
    fonts_[id] = font;
    return id;
  }
  void set_default_font(FontId font) override { default_font_ = font; }

  Result<Control> create_window(const WindowSpec& spec) override {
    DWORD style = spec.popup ? WS_POPUP : (WS_CAPTION | WS_SYSMENU | (spec.minimize_box ? WS_MINIMIZEBOX : 0));
    DWORD ex = (spec.topmost ? WS_EX_TOPMOST : 0) | (spec.tool ? WS_EX_TOOLWINDOW : 0);
    // spec.rect is the client area: AdjustWindowRectEx grows it by frame and caption for this
    // style, and the negative outer.left and outer.top shift the window so its client lands at
    // spec.rect. If the frame adds 8 pixels on the left, a client x of 100 puts the window at 92.
    RECT outer{0, 0, spec.rect.width, spec.rect.height};
    ::AdjustWindowRectEx(&outer, style, FALSE, ex);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    int x = spec.rect.x + outer.left;
    int y = spec.rect.y + outer.top;
    // The style lacks WS_VISIBLE, so the window stays hidden until show_window.
    HWND hwnd = ::CreateWindowExW(ex, kClassName, wide(spec.title).c_str(), style, x, y, width, height, nullptr,
                                  nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) return fail(Error(system::win32::last_os_error()));
    // Centring places the outer size over the nearest monitor's whole rect, not its work area; if
    // the monitor cannot be read the window keeps x and y.
    if (spec.centred) {
      MONITORINFO info{};
      info.cbSize = sizeof info;
      if (::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) {
        const RECT& m = info.rcMonitor;
        ::SetWindowPos(hwnd, nullptr, m.left + (m.right - m.left - width) / 2, m.top + (m.bottom - m.top - height) / 2,
                       0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
    }
    if (spec.icon && icon_) {
      ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
      ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    const Control id = next_++;
    Item item;
    item.hwnd = hwnd;
    item.window = true;
    item.style = style;
    item.ex_style = ex;
    item.popup = spec.popup;
    items_[id] = item;
    // handle and run find the window's id through this map.
    windows_[hwnd] = id;
    return id;
  }

  Result<Control> create_control(Control window, const ControlSpec& spec) override {
    // The id is taken before creation because it becomes the child id, so WM_COMMAND carries it
    // back as LOWORD(wparam); a failed creation still uses it up.
    const Control id = next_++;
    const wchar_t* cls = L"STATIC";
    DWORD style = WS_CHILD | WS_VISIBLE;
    DWORD ex = 0;
    switch (spec.kind) {
      case ControlKind::Label:
        style |= SS_LEFT | SS_NOPREFIX | SS_NOTIFY;
        if (!spec.top_aligned) style |= SS_CENTERIMAGE;
        if (spec.ellipsis) style |= SS_WORDELLIPSIS;
        break;
      case ControlKind::Line:
        style |= SS_LEFT | SS_NOTIFY;
        break;
      case ControlKind::Button:
        cls = L"BUTTON";
        style |= BS_PUSHBUTTON | WS_TABSTOP | BS_NOTIFY;
        break;
      case ControlKind::CheckBox:
        cls = L"BUTTON";
        style |= BS_AUTOCHECKBOX | WS_TABSTOP | BS_NOTIFY;
        break;
      case ControlKind::Edit:
        cls = L"EDIT";
        style |= WS_TABSTOP | ES_AUTOHSCROLL | WS_BORDER;
        break;
      case ControlKind::History:
        cls = L"EDIT";
        style |= WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
        break;
    }
    HWND hwnd = ::CreateWindowExW(ex, cls, wide(spec.text).c_str(), style, spec.rect.x, spec.rect.y, spec.rect.width,
                                  spec.rect.height, items_.at(window).hwnd,
                                  reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), ::GetModuleHandleW(nullptr),
                                  nullptr);
    if (!hwnd) return fail(Error(system::win32::last_os_error()));
    // A zero spec.font means the default; an id not in fonts_, including 0 with no default set,
    // leaves the control on its own font.
    const FontId font = spec.font != 0 ? spec.font : default_font_;
    if (auto found = fonts_.find(font); found != fonts_.end()) {
      ::SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(found->second), TRUE);
    }
    Item item;
    item.hwnd = hwnd;
    item.parent = window;
    item.kind = spec.kind;
    // The brush is returned from WM_CTLCOLORSTATIC in handle and freed in the destructor.
    if (spec.colour) item.brush = ::CreateSolidBrush(RGB(spec.colour->red, spec.colour->green, spec.colour->blue));
    if (spec.kind == ControlKind::Edit) {
      if (!spec.cue.empty()) ::SendMessageW(hwnd, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(wide(spec.cue).c_str()));
      if (spec.password) ::SendMessageW(hwnd, EM_SETPASSWORDCHAR, 0x25CF, 0);
      // EM_LIMITTEXT counts UTF-16 units, so a character outside the BMP uses two of the limit.
      if (spec.limit) ::SendMessageW(hwnd, EM_LIMITTEXT, static_cast<WPARAM>(*spec.limit), 0);
    }
    // Read-only edits ask their parent for colours with WM_CTLCOLORSTATIC, so a coloured History
    // also gets its brush from handle.
    if (spec.kind == ControlKind::History) ::SendMessageW(hwnd, EM_SETREADONLY, TRUE, 0);
    items_[id] = item;
    // Presses on the bar's status line move the bar, as presses on the bar do.
    if (items_.at(window).popup && spec.kind == ControlKind::Label) {
      ::SetWindowSubclass(hwnd, &transparent_hit, 0x10000, 0);
    }
    return id;
  }

  // No system timer exists until start_timer; the interval is kept as whole milliseconds in a
  // UINT.
  Result<Control> create_timer(Control window, std::chrono::milliseconds interval) override {
    const Control id = next_++;
    Item item;
    item.parent = window;
    item.interval = static_cast<UINT>(interval.count());
    items_[id] = item;
    return id;
  }
  void start_timer(Control timer) override {
    const auto& item = items_.at(timer);
    ::SetTimer(items_.at(item.parent).hwnd, timer, item.interval, nullptr);
  }
  void stop_timer(Control timer) override { ::KillTimer(items_.at(items_.at(timer).parent).hwnd, timer); }
  void set_handler(Control window, Handler handler) override { handlers_[window] = std::move(handler); }

  void set_text(Control control, std::string_view text) override {
    // Quiet keeps the EN_CHANGE that SetWindowTextW causes from reaching the handler as
    // TextChanged, so only user edits raise it.
    Quiet quiet(*this);
    ::SetWindowTextW(items_.at(control).hwnd, wide(text).c_str());
  }
  std::string text(Control control) const override {
    HWND hwnd = items_.at(control).hwnd;
    // One extra unit holds the terminator; GetWindowTextW may return fewer units than the length,
    // and a zero or negative result gives an empty string.
    std::wstring buffer(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
    const int n = ::GetWindowTextW(hwnd, buffer.data(), static_cast<int>(buffer.size()));
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return narrow(buffer);
  }
  std::size_t text_length(Control edit) const override {
    // The control counts UTF-16 units: a pair counts once. The units read for
    // that are wiped at once.
    HWND hwnd = items_.at(edit).hwnd;
    std::wstring buffer(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
    const int n = ::GetWindowTextW(hwnd, buffer.data(), static_cast<int>(buffer.size()));
    std::size_t count = 0;
    // Only low surrogates (0xDC00 to 0xDFFF) are skipped: "a", a surrogate pair and "b" make four
    // units and count 3.
    for (int i = 0; i < n; ++i) {
      if (buffer[static_cast<std::size_t>(i)] < 0xDC00 || buffer[static_cast<std::size_t>(i)] > 0xDFFF) ++count;
    }
    // The whole buffer, terminator included, is wiped before it is freed.
    wipe(buffer.data(), buffer.size() * sizeof(wchar_t));
    return count;
  }
  SecretBuffer take_secret_text(Control edit) override {
    HWND hwnd = items_.at(edit).hwnd;
    const int length = ::GetWindowTextLengthW(hwnd);
    std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
    const int n = ::GetWindowTextW(hwnd, buffer.data(), static_cast<int>(buffer.size()));
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string utf8 = narrow(buffer);
    // Once the SecretBuffer has its copy, both the UTF-8 and the UTF-16 temporaries are wiped
    // before they are freed.
    SecretBuffer out(utf8);
    wipe(utf8.data(), utf8.size());
    wipe(buffer.data(), buffer.size() * sizeof(wchar_t));
    // Overwrite the control's own buffer with as many characters before emptying it.
    Quiet quiet(*this);
    // The filler length is the one read before the text; Quiet keeps both SetWindowTextW calls
    // from raising TextChanged.
    const std::wstring filler(static_cast<std::size_t>(length), L'x');
    ::SetWindowTextW(hwnd, filler.c_str());
    ::SetWindowTextW(hwnd, L"");
    return out;
  }
  void set_cue(Control edit, std::string_view cue) override {
    ::SendMessageW(items_.at(edit).hwnd, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(wide(cue).c_str()));
  }
  void set_enabled(Control control, bool enabled) override {
    const auto& item = items_.at(control);
    // Menu items have no window: they are enabled by command id in the tray menu, the id
    // add_menu_item appended them with.
    if (item.menu) {
      ::EnableMenuItem(menu_, control, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
      return;
    }
    ::EnableWindow(item.hwnd, enabled);
  }
  bool enabled(Control control) const override { return ::IsWindowEnabled(items_.at(control).hwnd); }
  void set_visible(Control control, bool visible) override {
    ::ShowWindow(items_.at(control).hwnd, visible ? SW_SHOWNA : SW_HIDE);
  }
  bool visible(Control control) const override { return ::IsWindowVisible(items_.at(control).hwnd); }
  void set_checked(Control box, bool checked) override {
    ::SendMessageW(items_.at(box).hwnd, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  bool checked(Control box) const override {
    return ::SendMessageW(items_.at(box).hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  void move(Control control, Rect rect) override {
    const auto& item = items_.at(control);
    // Windows take a client rect and are grown to their outer size as in create_window, using the
    // styles kept in the Item; controls are moved in their parent's client coordinates.
    if (item.window) {
      RECT outer{0, 0, rect.width, rect.height};
      ::AdjustWindowRectEx(&outer, item.style, FALSE, item.ex_style);
      ::SetWindowPos(item.hwnd, nullptr, rect.x + outer.left, rect.y + outer.top, outer.right - outer.left,
                     outer.bottom - outer.top, SWP_NOZORDER | SWP_NOACTIVATE);
      return;
    }
    ::MoveWindow(item.hwnd, rect.x, rect.y, rect.width, rect.height, TRUE);
  }
  Rect rect(Control control) const override {
    const auto& item = items_.at(control);
    // The size is the client area, whose left and top are 0. Windows report their client origin in
    // screen coordinates and controls in their parent's client coordinates, matching what move
    // takes.
    RECT client{};
    ::GetClientRect(item.hwnd, &client);
    POINT origin{0, 0};
    ::ClientToScreen(item.hwnd, &origin);
    if (!item.window) ::ScreenToClient(items_.at(item.parent).hwnd, &origin);
    return Rect{origin.x, origin.y, client.right, client.bottom};
  }
  void show_window(Control window, bool activate) override {
    HWND hwnd = items_.at(window).hwnd;
    if (!activate) {
      ::ShowWindow(hwnd, SW_SHOWNOACTIVATE);
      return;
    }
    ::ShowWindow(hwnd, ::IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    ::SetForegroundWindow(hwnd);
  }
  void focus(Control control) override { ::SetFocus(items_.at(control).hwnd); }
  void scroll_to_end(Control history) override {
    HWND hwnd = items_.at(history).hwnd;
    const LRESULT lines = ::SendMessageW(hwnd, EM_GETLINECOUNT, 0, 0);
    ::SendMessageW(hwnd, EM_LINESCROLL, 0, -lines);
    ::SendMessageW(hwnd, EM_LINESCROLL, 0, lines - 2);
  }

  Result<Control> create_tray(Control owner, std::string_view tip) override {
    // tray_ is kept whole because hide_tray and balloon reuse it for NIM_DELETE and NIM_MODIFY;
    // the owner window with uID 0 identifies the icon.
    tray_ = NOTIFYICONDATAW{};
    tray_.cbSize = sizeof tray_;
    tray_.hWnd = items_.at(owner).hwnd;
    tray_.uID = 0;
    tray_.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    tray_.uCallbackMessage = kTrayMessage;
    tray_.hIcon = icon_;
    // szTip holds 128 units, so at most 127 of the tip are kept.
    copy_cut(tray_.szTip, tip);
    if (!::Shell_NotifyIconW(NIM_ADD, &tray_)) return fail(Error("the tray icon could not be added"));
    tray_shown_ = true;
    tray_owner_ = owner;
    // The popup menu is made here, so add_menu_item and popup_menu rely on an earlier create_tray.
    menu_ = ::CreatePopupMenu();
    if (!menu_) return fail(Error(system::win32::last_os_error()));
    const Control id = next_++;
    // The returned id has an empty Item with no window behind it.
    items_[id] = Item{};
    return id;
  }
  // This toolkit always reports a tray.
  bool has_tray() const override { return true; }
  void hide_tray() override {
    if (!tray_shown_) return;
    ::Shell_NotifyIconW(NIM_DELETE, &tray_);
    tray_shown_ = false;
  }
  void balloon(std::string_view title, std::string_view text) override {
    if (!tray_shown_) return;
    // A copy, so NIF_INFO and the texts leave the stored tray_ unchanged for later calls; nothing
    // is shown while the icon is hidden.
    NOTIFYICONDATAW data = tray_;
    data.uFlags = NIF_INFO;
    copy_cut(data.szInfoTitle, title);
    copy_cut(data.szInfo, text);
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = icon_;
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  }
  Result<Control> add_menu_item(std::string_view text, bool enabled) override {
    const Control id = next_++;
    // The control id doubles as the menu command id; the menu's WM_COMMAND carries it with lparam
    // 0 and code 0, which handle maps to MenuItem.
    if (!::AppendMenuW(menu_, MF_STRING | (enabled ? 0 : MF_GRAYED), id, wide(text).c_str())) {
      return fail(Error(system::win32::last_os_error()));
    }
    Item item;
    item.menu = true;
    item.parent = tray_owner_;
    items_[id] = item;
    return id;
  }
  void popup_menu(Control owner) override {
    POINT at{0, 0};
    ::GetCursorPos(&at);
    HWND hwnd = items_.at(owner).hwnd;
    ::SetForegroundWindow(hwnd);
    ::TrackPopupMenu(menu_, 0, at.x, at.y, 0, hwnd, nullptr);
  }

  BoxAnswer message_box(Control owner, std::string_view title, std::string_view text, BoxIcon icon,
                        BoxButtons buttons) override {
    // Only Yes/No or OK boxes are made; icons other than Error and Warning show as information.
    const UINT type = (buttons == BoxButtons::YesNo ? MB_YESNO : MB_OK) |
                      (icon == BoxIcon::Error ? MB_ICONERROR : icon == BoxIcon::Warning ? MB_ICONWARNING : MB_ICONINFORMATION);
    const int answer = ::MessageBoxW(items_.at(owner).hwnd, wide(text).c_str(), wide(title).c_str(), type);
    if (answer == IDYES) return BoxAnswer::Yes;
    if (answer == IDNO) return BoxAnswer::No;
    if (answer == IDOK) return BoxAnswer::Ok;
    // Any other result, including 0 from a failed call, counts as Closed.
    return BoxAnswer::Closed;
  }

  std::function<void()> waker(Control window) override {
    // The returned function holds only the handle and an id, not the toolkit, and
    // SendNotifyMessageW called from another thread returns without waiting, so worker threads can
    // call it. The id only numbers the notices; handle does not read it.
    HWND hwnd = items_.at(window).hwnd;
    const WPARAM id = ++notice_counter_;
    return [hwnd, id] { ::SendNotifyMessageW(hwnd, kWakeMessage, id, reinterpret_cast<LPARAM>(hwnd)); };
  }

  std::optional<Rect> work_area() const override {
    RECT area{};
    // The work area of the primary monitor, or nullopt when the system cannot report it.
    if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return std::nullopt;
    return Rect{area.left, area.top, area.right - area.left, area.bottom - area.top};
  }
  int screen_width() const override { return ::GetSystemMetrics(SM_CXSCREEN); }
  Rect monitor_of(Control window) const override {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ::GetMonitorInfoW(::MonitorFromWindow(items_.at(window).hwnd, MONITOR_DEFAULTTONEAREST), &info);
    const RECT& m = info.rcMonitor;
    return Rect{m.left, m.top, m.right - m.left, m.bottom - m.top};
  }

  Result<void> set_clipboard_text(std::string_view text) override {
    const std::wstring units = wide(text);
    // The clipboard is opened for the tray owner's window, so create_tray must have run; with
    // tray_owner_ still 0, items_.at throws, since ids start at 100.
    if (!::OpenClipboard(items_.at(tray_owner_).hwnd)) return fail(Error(system::win32::last_os_error()));
    ::EmptyClipboard();
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, (units.size() + 1) * sizeof(wchar_t));
    if (!memory) {
      ::CloseClipboard();
      return fail(Error(system::win32::last_os_error()));
    }
    auto* into = static_cast<wchar_t*>(::GlobalLock(memory));
    std::copy(units.begin(), units.end(), into);
    into[units.size()] = L'\0';
    ::GlobalUnlock(memory);
    // On success the clipboard owns memory; only on failure is it freed here, with the error read
    // first so the cleanup calls cannot overwrite it.
    if (!::SetClipboardData(CF_UNICODETEXT, memory)) {
      const OsError error = system::win32::last_os_error();
      ::GlobalFree(memory);
      ::CloseClipboard();
      return fail(Error(error));
    }
    ::CloseClipboard();
    return {};
  }

  void run() override {
    MSG msg;
    // GetMessageW returns 0 after quit's WM_QUIT and -1 on error; either ends the loop.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // keyboard_ follows the latest key or left-button message and becomes the by_keyboard flag
      // of later Click events.
      if (msg.message == WM_KEYDOWN || msg.message == WM_KEYUP || msg.message == WM_CHAR) keyboard_ = true;
      if (msg.message == WM_LBUTTONDOWN || msg.message == WM_LBUTTONUP) keyboard_ = false;
      // Messages for controls are matched to their top-level window through GetAncestor; windows
      // not made here, such as message boxes, get neither the KeyDown event nor dialog navigation.
      HWND root = msg.hwnd ? ::GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
      const auto window = root ? windows_.find(root) : windows_.end();
      // Enter and Space going down (bit 30: not a repeat of a held key), told
      // before the dialog navigation turns them into Enter or a click.
      constexpr LPARAM kRepeat = LPARAM{1} << 30;
      if (window != windows_.end() && msg.message == WM_KEYDOWN && (msg.wParam == VK_RETURN || msg.wParam == VK_SPACE) &&
          (msg.lParam & kRepeat) == 0) {
        // The message's time and the tick count share one clock, which wraps.
        const std::chrono::milliseconds age{static_cast<DWORD>(::GetTickCount() - msg.time)};
        raise(window->second, ToolkitEvent{EventKind::KeyDown, window->second, true, age});
      }
      // IsDialogMessageW handles Tab, Enter and Escape for the window and dispatches what it
      // takes, so those messages skip TranslateMessage and DispatchMessageW.
      if (window != windows_.end() && ::IsDialogMessageW(root, &msg)) continue;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  // The posted WM_QUIT makes GetMessageW return 0 and ends run.
  void quit() override { ::PostQuitMessage(0); }

  // The window procedure's side.
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // Only windows from create_window are in windows_; messages sent during their creation, before
    // the entry exists, get default handling.
    auto found = windows_.find(hwnd);
    if (found == windows_.end()) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    const Control window = found->second;
    switch (message) {
      case WM_CLOSE:
        raise(window, ToolkitEvent{EventKind::Close, window, false});
        return 0;
      case WM_COMMAND: {
        const Control id = LOWORD(wparam);
        const WORD code = HIWORD(wparam);
        // Menu commands come with no control handle and code 0; the items_ check keeps other
        // handle-less ids from being taken as menu items.
        if (lparam == 0 && code == 0 && items_.count(id) && items_.at(id).menu) {
          raise(window, ToolkitEvent{EventKind::MenuItem, id, false});
        } else if (lparam == 0 || id == IDOK || id == IDCANCEL) {
          if (id == IDOK) raise(window, ToolkitEvent{EventKind::Enter, window, true});
          if (id == IDCANCEL) raise(window, ToolkitEvent{EventKind::Escape, window, true});
        } else if (code == BN_CLICKED) {
          // keyboard_ tells a click made with a key such as Space from one made with the mouse.
          raise(window, ToolkitEvent{EventKind::Click, id, keyboard_});
        } else if (code == EN_CHANGE && !quiet_) {
          raise(window, ToolkitEvent{EventKind::TextChanged, id, false});
        }
        return 0;
      }
      case WM_TIMER:
        // wparam is the timer id, which start_timer set to the timer's control id.
        raise(window, ToolkitEvent{EventKind::Timer, static_cast<Control>(wparam), false});
        return 0;
      case WM_CTLCOLORSTATIC: {
        // A linear search for the static control being drawn; returning its brush paints its
        // background, and controls without one fall through to default handling.
        for (const auto& [id, item] : items_) {
          if (item.hwnd == reinterpret_cast<HWND>(lparam) && item.brush) return reinterpret_cast<LRESULT>(item.brush);
        }
        break;
      }
      case WM_NCHITTEST:
        // For popup windows the client area reports as the caption, so dragging anywhere in the
        // bar moves it, while other areas keep their own answers.
        if (items_.at(window).popup) {
          const LRESULT hit = ::DefWindowProcW(hwnd, message, wparam, lparam);
          return hit == HTCLIENT ? HTCAPTION : hit;
        }
        break;
      default:
        if (message == kWakeMessage) {
          raise(window, ToolkitEvent{EventKind::Wake, window, false});
          return 0;
        }
        if (message == kTrayMessage) {
          // The low word of lparam is the mouse message; a left release raises TrayLeftUp, a right
          // release or the context-menu key TrayMenu.
          if (LOWORD(lparam) == WM_LBUTTONUP) raise(window, ToolkitEvent{EventKind::TrayLeftUp, window, false});
          if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_CONTEXTMENU) {
            raise(window, ToolkitEvent{EventKind::TrayMenu, window, false});
          }
          return 0;
        }
        break;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

 private:
  // One record per id: hwnd is null for timers, the tray entry and menu items; style and ex_style
  // are set only for windows so move can redo the outer size; interval is used only by timers.
  struct Item {
    HWND hwnd = nullptr;
    Control parent = 0;
    ControlKind kind = ControlKind::Label;
    bool window = false;
    bool popup = false;
    bool menu = false;
    DWORD style = 0;
    DWORD ex_style = 0;
    HBRUSH brush = nullptr;
    UINT interval = 0;
  };
  // Sets quiet_ for its lifetime and restores the earlier value, so nested uses keep suppression
  // until the outermost ends.
  struct Quiet {
    explicit Quiet(Win32Toolkit& kit) : kit(kit), was(kit.quiet_) { kit.quiet_ = true; }
    ~Quiet() { kit.quiet_ = was; }
    Win32Toolkit& kit;
    bool was;
  };

  // Subclass procedure for labels on popup windows; every other message goes on to the label's own
  // procedure.
  static LRESULT CALLBACK transparent_hit(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
    if (message == WM_NCHITTEST) return HTTRANSPARENT;
    return ::DefSubclassProc(hwnd, message, wparam, lparam);
  }

  template <std::size_t N>
  static void copy_cut(wchar_t (&into)[N], std::string_view text) {
    const std::wstring units = wide(text);
    const std::size_t n = std::min(units.size(), N - 1);
    std::copy_n(units.begin(), n, into);
    into[n] = L'\0';
  }

  void raise(Control window, const ToolkitEvent& event) {
    auto found = handlers_.find(window);
    if (found == handlers_.end()) return;
    // The copy keeps the handler alive if it calls set_handler for its own window during the call;
    // windows without a handler drop the event.
    auto handler = found->second;
    handler(event);
  }

  HICON icon_;
  int dpi_ = 96;
  Control next_ = kFirstId;
  std::map<Control, Item> items_;
  std::map<HWND, Control> windows_;
  std::map<FontId, HFONT> fonts_;
  FontId default_font_ = 0;
  std::map<Control, Handler> handlers_;
  NOTIFYICONDATAW tray_{};
  bool tray_shown_ = false;
  // The window that owns the tray icon, the parent of every menu item and the clipboard's owner.
  Control tray_owner_ = 0;
  HMENU menu_ = nullptr;
  // Numbers the wakers, one more per waker call.
  WPARAM notice_counter_ = 0;
  // True while a Quiet is alive; handle then drops EN_CHANGE.
  bool quiet_ = false;
  bool keyboard_ = false;  // the last input was a key, not the mouse
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_toolkit) return g_toolkit->handle(hwnd, message, wparam, lparam);
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

Result<std::unique_ptr<Toolkit>> make_system_toolkit() {
  ::SetProcessDPIAware();
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  if (!::InitCommonControlsEx(&controls)) return fail(Error("the common controls could not be initialised"));
  // COM is initialised apartment-threaded on the calling thread; a failing HRESULT becomes the
  // error.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return fail(Error(system::win32::os_error(static_cast<std::uint32_t>(com))));
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = window_proc;
  cls.hInstance = instance;
  cls.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // A system colour index plus one, the form a class background takes for a system colour.
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_MENU + 1);
  cls.lpszClassName = kClassName;
  if (!::RegisterClassExW(&cls)) return fail(Error(system::win32::last_os_error()));
  // The icon is loaded at the system's large icon size and handed to the toolkit, which destroys
  // it; a missing resource fails the whole setup.
  auto* icon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
  if (!icon) return fail(Error("the application icon is missing"));
  return std::unique_ptr<Toolkit>(new Win32Toolkit(icon));
}

}  // namespace zelk::desktop
