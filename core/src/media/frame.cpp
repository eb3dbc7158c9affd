/*
 * Carries captured pictures between threads without reallocating them. Buffers cycle from a
 * `FramePool` into a `CapturedFrame`, through the one-frame `FrameSlot`, and back to the pool when
 * the frame is destroyed or replaced. A move leaves its source with no pool and a zero-capacity
 * buffer, so only a buffer's current holder returns it. `micros_since` turns steady-clock instants
 * into the session's microsecond stamps.
 */
#include "media/frame.hpp"

#include <limits>
#include <utility>

namespace zelk::media {

std::uint64_t micros_since(Epoch epoch, std::chrono::steady_clock::time_point now) {
  if (now <= epoch) return 0;
  // The difference of two time points may overflow the clock's own type; the
  // nanosecond counts are subtracted as wider integers instead.
  const auto diff = static_cast<__int128>(now.time_since_epoch().count()) -
                    static_cast<__int128>(epoch.time_since_epoch().count());
  using Period = std::chrono::steady_clock::period;
  // Integer division truncates: with a nanosecond period, a difference of 2,500 gives 2
  // microseconds.
  const auto micros = diff * Period::num * 1'000'000 / Period::den;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return micros > static_cast<__int128>(kMax) ? kMax : static_cast<std::uint64_t>(micros);
}

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  bytes_ = std::move(other.bytes_);
  // The zero capacity marks the moved-from buffer as holding nothing, which `FramePool::give_back`
  // relies on to discard it.
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void PixelBuffer::reset(std::size_t length) {
  // Memory only grows: with 8 MB reserved, reset(4 MB) keeps it and sets the size to 4 MB, while
  // reset(9 MB) reallocates.
  if (length > capacity_) {
    bytes_.reset();  // the old bytes need not survive: free before allocating
    bytes_ = allocate_pixels(length);
    capacity_ = length;
  }
  size_ = length;
}

PixelBuffer FramePool::take(std::size_t length) {
  PixelBuffer buffer;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // Sizing happens outside the lock, so a reallocation does not hold up other threads returning
  // buffers.
  buffer.reset(length);
  return buffer;
}

void FramePool::give_back(PixelBuffer buffer) {
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(buffer));
}

std::size_t FramePool::spare() const {
  std::lock_guard lock(mutex_);
  return spare_.size();
}

CapturedFrame::CapturedFrame(FrameTrace trace_, PixelBuffer pixels, std::shared_ptr<FramePool> pool,
                             std::uint32_t width, std::uint32_t height)
    : trace(trace_), pixels_(std::move(pixels)), pool_(std::move(pool)), width_(width), height_(height) {}

CapturedFrame& CapturedFrame::operator=(CapturedFrame&& other) noexcept {
  // This frame's current buffer goes back to its own pool before the other frame's buffer and pool
  // replace it.
  give_back();
  trace = other.trace;
  pixels_ = std::move(other.pixels_);
  pool_ = std::move(other.pool_);
  width_ = other.width_;
  height_ = other.height_;
  return *this;
}

CapturedFrame::~CapturedFrame() { give_back(); }

void CapturedFrame::give_back() {
  if (pool_) pool_->give_back(std::move(pixels_));
  pool_.reset();
}

void FrameSlot::put(CapturedFrame frame) {
  std::optional<CapturedFrame> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(frame_);
    frame_.emplace(std::move(frame));
  }
  // The notification comes after the lock is released, so the woken encoder does not block
  // straight away on `mutex_`.
  ready_.notify_one();
  // `dropped` gives its buffer back here, outside the lock.
}

std::optional<CapturedFrame> FrameSlot::take(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wakeups; after a timeout the slot is still empty and nothing is
  // returned.
  ready_.wait_for(lock, timeout, [this] { return frame_.has_value(); });
  return std::exchange(frame_, std::nullopt);
}

std::optional<CapturedFrame> FrameSlot::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(frame_, std::nullopt);
}

}  // namespace zelk::media
