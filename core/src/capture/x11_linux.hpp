// What the Linux sides of the capture seams share: a connection to the X
// server named by DISPLAY, a trap for X errors, and a shared-memory picture
// that screen contents are copied into.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture_error.hpp"
#include "base/error.hpp"
#include "media/display.hpp"

struct _XDisplay;
struct _XImage;

namespace zelk::capture::x11 {

// The generic failure code of X requests that have no code of their own.
inline constexpr std::uint32_t kXFailure = 0x80004005;

// One connection, owned by one capturer or one listing and used on one thread.
// A connection whose server went away stays open but reports `broken`; Xlib
// then keeps it locked to the thread that found that out, even after that
// thread has ended, so an XCloseDisplay from any other thread would wait
// forever. The destructor closes it fully only on that thread; on another it
// closes the socket and leaves Xlib's record of the connection behind.
class Connection {
 public:
  static Result<Connection, CaptureError> open();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  _XDisplay* display() const { return state_->display; }
  unsigned long root() const;
  bool broken() const { return state_->broken.load(std::memory_order_acquire); }

  // Written by Xlib's handler on the thread that found the server gone.
  struct State {
    _XDisplay* display = nullptr;
    std::atomic<bool> broken{false};
    std::thread::id broken_on;  // set before `broken`
  };

 private:
  explicit Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

// libXext keeps its records of the extensions each connection uses in lists
// for the whole process, changed without a lock: the first call of an
// extension (RandR, XShm, XTest, XInput, Shape, Damage) on a connection adds its
// records, the connection's XCloseDisplay removes them, and two threads doing
// either at once damage the heap. Every RandR call, every first call of
// another extension on a connection, and every close of a connection holds
// this lock.
[[nodiscard]] std::unique_lock<std::mutex> lock_extensions();

// The RandR 1.5 monitors, in the server's order, as outputs of adapter 0
// numbered by their index.
Result<std::vector<media::DisplayOutput>, CaptureError> randr_monitors(const Connection& connection);

// Where the pointer is on the root window; nothing when it is on another
// screen of the server.
struct PointerAt {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
std::optional<PointerAt> query_pointer(const Connection& connection);

// XFixes hands out pointer images as ARGB words in longs; written out as
// bytes they are BGRA.
void argb_to_bgra(const unsigned long* pixels, std::size_t count, std::uint8_t* out);

// Catches the X errors of the requests made between its creation and
// `check`, on this thread and this connection.
class ErrorTrap {
 public:
  explicit ErrorTrap(const Connection& connection);
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  ~ErrorTrap();
  // Waits for the server to have handled the requests; the error of the first
  // one that failed, as "<what> failed: <X error text>".
  Result<void, CaptureError> check(std::string_view what, std::uint32_t code = kXFailure);

 private:
  const Connection& connection_;
  int previous_;
};

// A picture the size of a screen rectangle, filled from the root window by
// `grab`: BGRX, 4 bytes a pixel, rows `row_pitch` bytes apart. In shared
// memory when the server offers it.
class Picture {
 public:
  static Result<Picture, CaptureError> create(const Connection& connection, std::uint32_t width,
                                              std::uint32_t height);
  Picture(Picture&& other) noexcept;
  Picture& operator=(Picture&& other) noexcept;
  ~Picture();

  Result<void, CaptureError> grab(const Connection& connection, std::int32_t x, std::int32_t y,
                                  std::uint32_t code = kXFailure);
  const std::uint8_t* data() const;
  std::size_t row_pitch() const;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  struct Shm;

 private:
  Picture() = default;
  void release();

  _XDisplay* display_ = nullptr;
  _XImage* image_ = nullptr;
  std::unique_ptr<Shm> shm_;  // empty: the picture is read with XGetImage
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace zelk::capture::x11
