// The Linux side of the clipboard: the X11 CLIPBOARD selection of the server
// named by DISPLAY. A window of this process owns the selection after a write
// and serves its text (UTF8_STRING, TEXT, STRING) to other programs from a
// thread of its own; the sequence number counts XFixes selection events, as
// GetClipboardSequenceNumber counts clipboard changes.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "capture/x11_linux.hpp"
#include "input/clipboard.hpp"
#include "system/utf.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace zelk::clipboard {
namespace {

using namespace std::chrono_literals;

// Changes seen so far, across reconnections; starts above 0 as Windows' does.
std::atomic<std::uint32_t> changes{1};

// One connection, its window and the thread that serves the selection. The
// Xlib calls on the connection are serialised by `x_mutex`; the fields below
// it are guarded by it too.
class Service {
 public:
  static std::shared_ptr<Service> start(std::string& error) {
    auto connection = capture::x11::Connection::open();
    if (!connection) {
      error = connection.error().text();
      return nullptr;
    }
    Display* d = connection->display();
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(d, &event_base, &error_base)) {
      error = "the X server has no XFixes extension";
      return nullptr;
    }
    auto s = std::shared_ptr<Service>(new Service(std::move(*connection)));
    s->fixes_event_ = event_base + XFixesSelectionNotify;
    s->clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    s->utf8_ = XInternAtom(d, "UTF8_STRING", False);
    s->targets_ = XInternAtom(d, "TARGETS", False);
    s->text_atom_ = XInternAtom(d, "TEXT", False);
    s->incr_ = XInternAtom(d, "INCR", False);
    s->property_ = XInternAtom(d, "ZELK_CLIPBOARD", False);
    s->window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XFixesSelectSelectionInput(d, s->window_, s->clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d, False);
    const char* env = std::getenv("DISPLAY");
    s->display_name_ = env ? env : "";
    std::thread([s] { s->serve(); }).detach();
    return s;
  }

  bool current() const {
    const char* env = std::getenv("DISPLAY");
    return !ended_.load() && !connection_.broken() && display_name_ == (env ? env : "");
  }

  // Waits for the server to have sent every change so far, and counts them.
  void catch_up() {
    std::lock_guard lock(x_mutex_);
    XSync(connection_.display(), False);
    drain();
  }

  bool has_text() {
    std::lock_guard lock(x_mutex_);
    return XGetSelectionOwner(connection_.display(), clipboard_) != None;
  }

  Result<void, std::string> own(std::string text) {
    std::lock_guard lock(x_mutex_);
    Display* d = connection_.display();
    text_ = std::move(text);
    XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
    XSync(d, False);
    if (XGetSelectionOwner(d, clipboard_) != window_) {
      return fail(std::string("the X server did not hand the clipboard over (0x80004005)"));
    }
    owned_ = true;
    // The round trip has brought this change's XFixes event: count it now,
    // so that the sequence number read next includes it.
    drain();
    return {};
  }

  std::optional<std::string> read() {
    std::unique_lock lock(x_mutex_);
    if (owned_) return text_;
    Display* d = connection_.display();
    const std::uint64_t ticket = ++asked_;
    XConvertSelection(d, clipboard_, utf8_, property_, window_, CurrentTime);
    XFlush(d);
    // Another program answers in its own time; one that does not is given up on.
    answered_.wait_for(lock, 1s, [&] { return answered_ticket_ >= ticket || ended_.load(); });
    if (answered_ticket_ < ticket) return std::nullopt;
    return answer_;
  }

 private:
  explicit Service(capture::x11::Connection connection) : connection_(std::move(connection)) {}

  void serve() {
    Display* d = connection_.display();
    while (!connection_.broken()) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 100);
      std::lock_guard lock(x_mutex_);
      if (p.revents & (POLLHUP | POLLERR)) break;
      drain();
    }
    ended_.store(true);
    answered_.notify_all();
  }

  // Handles every event waiting; `x_mutex_` is held.
  void drain() {
    Display* d = connection_.display();
    while (!connection_.broken() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == fixes_event_) {
        changes.fetch_add(1);
      } else if (e.type == SelectionClear) {
        owned_ = false;
      } else if (e.type == SelectionRequest) {
        answer_request(e.xselectionrequest);
      } else if (e.type == SelectionNotify) {
        take_answer(e.xselection);
      }
    }
  }

  void answer_request(const XSelectionRequestEvent& request) {
    Display* d = connection_.display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (owned_ && request.selection == clipboard_) {
      if (request.target == targets_) {
        const Atom offered[] = {targets_, utf8_, text_atom_, XA_STRING};
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 4);
        reply.property = property;
      } else if (request.target == utf8_ || request.target == text_atom_) {
        XChangeProperty(d, request.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
        reply.property = property;
      } else if (request.target == XA_STRING) {
        std::string latin1;
        for (char16_t unit : system::utf::to_utf16(text_)) latin1.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
        XChangeProperty(d, request.requestor, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
        reply.property = property;
      }
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  void take_answer(const XSelectionEvent& event) {
    answer_.reset();
    if (event.property != None) {
      Display* d = connection_.display();
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, window_, event.property, 0, 0x7FFFFFFF / 4, True, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
          data) {
        // Texts sent in increments (INCR) are not taken.
        if (type != incr_ && format == 8) {
          std::string bytes(reinterpret_cast<const char*>(data), count);
          const auto end = bytes.find('\0');
          if (end != std::string::npos) bytes.resize(end);
          answer_ = system::utf::lossy_utf8(bytes);
        }
        XFree(data);
      }
    }
    answered_ticket_ = asked_;
    answered_.notify_all();
  }

  capture::x11::Connection connection_;
  std::string display_name_;
  std::mutex x_mutex_;
  std::condition_variable answered_;
  std::atomic<bool> ended_{false};  // the serving thread has stopped
  int fixes_event_ = 0;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, text_atom_ = None, incr_ = None, property_ = None;
  Window window_ = None;
  bool owned_ = false;
  std::string text_;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ticket_ = 0;
  std::optional<std::string> answer_;
};

// Guards `service`, replaced when its server went away or DISPLAY changed.
std::mutex service_mutex;
std::shared_ptr<Service> service;

std::shared_ptr<Service> live_service(std::string& error) {
  std::lock_guard lock(service_mutex);
  if (!service || !service->current()) service = Service::start(error);
  return service;
}

// Stands for the system's one open clipboard: one thread at a time.
std::mutex open_mutex;

}  // namespace

std::uint32_t sequence_number() {
  std::string error;
  if (auto s = live_service(error)) s->catch_up();
  return changes.load();
}

bool has_text() {
  std::string error;
  auto s = live_service(error);
  return s && s->has_text();
}

Result<OpenClipboard, std::string> OpenClipboard::try_open() {
  if (!open_mutex.try_lock()) return fail(std::string("the clipboard is open in another thread (0x80070005)"));
  std::string error;
  if (!live_service(error)) {
    open_mutex.unlock();
    return fail(fmt::format("{} (0x80004005)", error));
  }
  OpenClipboard open;
  open.open_ = true;
  return open;
}

OpenClipboard::OpenClipboard(OpenClipboard&& other) noexcept : open_(std::exchange(other.open_, false)) {}

OpenClipboard::~OpenClipboard() {
  if (open_) open_mutex.unlock();
}

// Ownership passes whole with the next text: there is nothing to empty first.
Result<void, ClipboardError> OpenClipboard::empty() { return {}; }

Result<void, ClipboardError> OpenClipboard::put_text(std::u16string_view units) {
  // Like CF_UNICODETEXT, the text ends at its first 0 unit.
  units = units.substr(0, units.find(u'\0'));
  std::string error;
  auto s = live_service(error);
  if (!s) return fail(ClipboardError(ClipboardError::Os{fmt::format("{} (0x80004005)", error)}));
  auto owned = s->own(system::utf::to_utf8(units));
  if (!owned) return fail(ClipboardError(ClipboardError::Os{std::move(owned.error())}));
  return {};
}

std::optional<std::string> OpenClipboard::read_text() {
  std::string error;
  auto s = live_service(error);
  if (!s) return std::nullopt;
  return s->read();
}

}  // namespace zelk::clipboard
