#include "capture/x11_linux.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelk::capture::x11 {
namespace {

// The error of the current thread's innermost trap: Xlib calls the handler on
// the thread whose request it is reporting.
thread_local int trapped_error = 0;

int on_x_error(Display*, XErrorEvent* event) {
  if (trapped_error == 0) trapped_error = event->error_code;
  return 0;
}

// The default handler ends the process when the server goes away; a capture
// thread must outlive its display instead, so the connection is only marked.
void on_io_error(Display*, void* opaque) {
  auto* state = static_cast<Connection::State*>(opaque);
  state->broken_on = std::this_thread::get_id();
  state->broken.store(true, std::memory_order_release);
}

// Connections opened through `Connection::open`, whose exit handler keeps the
// process. Any other connection in the process (a library's own) keeps
// Xlib's default, which ends it, unless its opener gave it another.
struct OwnedDisplays {
  std::mutex mutex;
  std::vector<Display*> displays;

  static OwnedDisplays& get() {
    static auto& owned = *new OwnedDisplays;
    return owned;
  }
  void add(Display* display) {
    std::lock_guard lock(mutex);
    displays.push_back(display);
  }
  // One entry: a connection opened once this one was closed may have
  // been given the same address, and added already.
  void remove(Display* display) {
    std::lock_guard lock(mutex);
    if (auto it = std::ranges::find(displays, display); it != displays.end()) displays.erase(it);
  }
  bool has(Display* display) {
    std::lock_guard lock(mutex);
    return std::ranges::find(displays, display) != displays.end();
  }
};

// The default I/O error handler ends the process itself before the exit
// handler is reached; this one lets Xlib go on to it. Ours only marks its
// connection broken, and its user tells what it lost; any other may end the
// process, which then says why on its standard error (the log may have no
// sink yet, or none left).
int on_io_error_first(Display* display) {
  if (OwnedDisplays::get().has(display)) return 0;
  const char* name = DisplayString(display);
  std::fprintf(stderr,
               "lost a connection to X display \"%s\" that the host did not open; unless its opener handles "
               "that, Xlib ends the process\n",
               name ? name : "");
  std::fflush(stderr);
  return 0;
}

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&on_x_error);
    XSetIOErrorHandler(&on_io_error_first);
  });
}

// Connections left to Xlib because no thread may close them, kept where a
// leak check sees them as held rather than lost.
void keep_for_good(Display* display) {
  static std::mutex mutex;
  static auto& kept = *new std::vector<Display*>;
  std::lock_guard lock(mutex);
  kept.push_back(display);
}

std::string error_text(Display* display, int code) {
  std::array<char, 256> text{};
  XGetErrorText(display, code, text.data(), static_cast<int>(text.size()));
  return text.data();
}

}  // namespace

Result<Connection, CaptureError> Connection::open() {
  init_xlib();
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = XDisplayName(nullptr);
    return fail(CaptureError::os(kXFailure, fmt::format("cannot open X display \"{}\"", name ? name : "")));
  }
  auto state = std::make_unique<State>();
  state->display = display;
  XSetIOErrorExitHandler(display, &on_io_error, state.get());
  OwnedDisplays::get().add(display);
  return Connection(std::move(state));
}

Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;

Connection::~Connection() {
  if (!state_ || !state_->display) return;
  if (broken() && state_->broken_on != std::this_thread::get_id()) {
    // A connection shared between threads (the clipboard's) may be dropped
    // last by a thread other than the one that met the server's end, the
    // process's exit among them.
    ::close(ConnectionNumber(state_->display));
    keep_for_good(state_->display);
    return;
  }
  const auto extensions = lock_extensions();
  // Still ours while it closes: the close may be what meets the server's end.
  XCloseDisplay(state_->display);
  OwnedDisplays::get().remove(state_->display);
}

std::unique_lock<std::mutex> lock_extensions() {
  static std::mutex extensions;
  return std::unique_lock(extensions);
}

unsigned long Connection::root() const { return DefaultRootWindow(state_->display); }

ErrorTrap::ErrorTrap(const Connection& connection) : connection_(connection), previous_(trapped_error) {
  trapped_error = 0;
}

ErrorTrap::~ErrorTrap() {
  trapped_error = previous_;
}

Result<void, CaptureError> ErrorTrap::check(std::string_view what, std::uint32_t code) {
  if (connection_.broken()) return fail(CaptureError::os(code, fmt::format("{} failed: the X server is gone", what)));
  XSync(connection_.display(), False);
  if (connection_.broken()) return fail(CaptureError::os(code, fmt::format("{} failed: the X server is gone", what)));
  const int error = std::exchange(trapped_error, 0);
  if (error == 0) return {};
  return fail(CaptureError::os(code, fmt::format("{} failed: {}", what, error_text(connection_.display(), error))));
}

namespace {

std::string atom_name(Display* display, Atom atom) {
  char* name = atom == None ? nullptr : XGetAtomName(display, atom);
  std::string text = name ? name : "";
  if (name) XFree(name);
  return text;
}

}  // namespace

Result<std::vector<media::DisplayOutput>, CaptureError> randr_monitors(const Connection& connection) {
  Display* display = connection.display();
  const auto extensions = lock_extensions();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      major * 100 + minor < 105)
    return fail(CaptureError::os(kXFailure, "the X server offers no RandR 1.5 monitors"));
  ErrorTrap trap(connection);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, connection.root(), True, &count);
  auto checked = trap.check("XRRGetMonitors");
  std::vector<media::DisplayOutput> list;
  for (int i = 0; checked && monitors && i < count; ++i) {
    const auto& m = monitors[i];
    list.push_back({.name = atom_name(display, m.name), .x = m.x, .y = m.y,
                    .width = static_cast<std::uint32_t>(m.width), .height = static_cast<std::uint32_t>(m.height),
                    .adapter = 0, .output = static_cast<std::uint32_t>(i)});
  }
  if (monitors) XRRFreeMonitors(monitors);
  if (!checked) return fail(std::move(checked.error()));
  return list;
}

std::optional<PointerAt> query_pointer(const Connection& connection) {
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned mask = 0;
  if (connection.broken() ||
      !XQueryPointer(connection.display(), connection.root(), &root, &child, &x, &y, &window_x, &window_y, &mask))
    return std::nullopt;
  return PointerAt{x, y};
}

void argb_to_bgra(const unsigned long* pixels, std::size_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto argb = static_cast<std::uint32_t>(pixels[i]);
    out[i * 4 + 0] = argb & 0xFF;
    out[i * 4 + 1] = argb >> 8 & 0xFF;
    out[i * 4 + 2] = argb >> 16 & 0xFF;
    out[i * 4 + 3] = argb >> 24 & 0xFF;
  }
}

struct Picture::Shm {
  XShmSegmentInfo info{};
  bool attached = false;
};

Result<Picture, CaptureError> Picture::create(const Connection& connection, std::uint32_t width,
                                              std::uint32_t height) {
  Display* display = connection.display();
  const int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);
  if (depth != 24 && depth != 32)
    return fail(CaptureError::os(kXFailure, fmt::format("the X screen's depth {} is not 24 or 32 bits", depth)));

  Picture picture;
  picture.display_ = display;
  picture.width_ = width;
  picture.height_ = height;
  const bool shm = [&] {
    const auto extensions = lock_extensions();
    return XShmQueryExtension(display) != False;
  }();
  if (shm) {
    picture.shm_ = std::make_unique<Shm>();
    picture.image_ = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &picture.shm_->info, width, height);
    if (!picture.image_) return fail(CaptureError::os(kXFailure, "XShmCreateImage failed"));
    const std::size_t size = std::size_t(picture.image_->bytes_per_line) * height;
    picture.shm_->info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (picture.shm_->info.shmid < 0) return fail(CaptureError::os(kXFailure, "shmget failed"));
    picture.shm_->info.shmaddr = picture.image_->data = static_cast<char*>(shmat(picture.shm_->info.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes when both sides detach,
    // even if this process dies.
    shmctl(picture.shm_->info.shmid, IPC_RMID, nullptr);
    if (picture.shm_->info.shmaddr == reinterpret_cast<char*>(-1)) {
      picture.image_->data = nullptr;
      return fail(CaptureError::os(kXFailure, "shmat failed"));
    }
    picture.shm_->info.readOnly = False;
    ErrorTrap trap(connection);
    XShmAttach(display, &picture.shm_->info);
    if (auto attached = trap.check("XShmAttach"); !attached) return fail(std::move(attached.error()));
    picture.shm_->attached = true;
  } else {
    picture.image_ = XCreateImage(display, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
    if (!picture.image_) return fail(CaptureError::os(kXFailure, "XCreateImage failed"));
    picture.image_->data = static_cast<char*>(calloc(std::size_t(picture.image_->bytes_per_line), height ? height : 1));
  }
  if (picture.image_->bits_per_pixel != 32 || picture.image_->byte_order != LSBFirst ||
      picture.image_->red_mask != 0xFF0000 || picture.image_->blue_mask != 0xFF)
    return fail(CaptureError::os(kXFailure, "the X screen's pixels are not 32-bit BGRX"));
  return picture;
}

Picture::Picture(Picture&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)),
      image_(std::exchange(other.image_, nullptr)),
      shm_(std::move(other.shm_)),
      width_(other.width_),
      height_(other.height_) {}

Picture& Picture::operator=(Picture&& other) noexcept {
  if (this != &other) {
    release();
    display_ = std::exchange(other.display_, nullptr);
    image_ = std::exchange(other.image_, nullptr);
    shm_ = std::move(other.shm_);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

Picture::~Picture() { release(); }

void Picture::release() {
  if (!image_) return;
  if (shm_) {
    if (shm_->attached) XShmDetach(display_, &shm_->info);
    if (image_->data) shmdt(shm_->info.shmaddr);
    image_->data = nullptr;  // not XDestroyImage's to free
  }
  XDestroyImage(image_);
  image_ = nullptr;
  shm_.reset();
}

Result<void, CaptureError> Picture::grab(const Connection& connection, std::int32_t x, std::int32_t y,
                                         std::uint32_t code) {
  ErrorTrap trap(connection);
  if (shm_) {
    XShmGetImage(connection.display(), connection.root(), image_, x, y, AllPlanes);
    return trap.check("XShmGetImage", code);
  }
  XGetSubImage(connection.display(), connection.root(), x, y, width_, height_, AllPlanes, ZPixmap, image_, 0, 0);
  return trap.check("XGetImage", code);
}

const std::uint8_t* Picture::data() const { return reinterpret_cast<const std::uint8_t*>(image_->data); }

std::size_t Picture::row_pitch() const { return static_cast<std::size_t>(image_->bytes_per_line); }

}  // namespace zelk::capture::x11
