/*
 * Keeps one viewer's bit rate per watched screen as a slot holding a share in millionths of the
 * viewer's budget, a ceiling `max`, a `cap` and a `target`. A start or a split sets all three to
 * the slot's share. Bandwidth estimates move `cap`, loss reports cut `target`, and the tick grows
 * `target` back toward `cap`. Every path ends in `set_viewer_bitrate`, so each pipeline encodes at
 * the lowest target and frame rate over its viewers.
 */
#include "host/quality.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace zelk::quality {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// A product of a 32-bit rate and a share at or past this would not fit 32
// bits once divided back by a whole share.
constexpr std::uint64_t kShareOverflow = 4'294'967'296'000'000;
// A tick interval carrying this many bytes or more counts as the largest rate.
constexpr std::uint64_t kMeasureOverflow = std::uint64_t{1} << 29;

// Computes rate * share / kWholeShare, or returns `rate` itself when the quotient would not fit 32
// bits: 4,000,000 at share 250,000 gives 1,000,000.
std::uint32_t part_of(std::uint32_t rate, std::uint64_t share) {
  const std::uint64_t product = std::uint64_t{rate} * share;
  if (product >= kShareOverflow) return rate;
  return static_cast<std::uint32_t>(product / kWholeShare);
}

// Whole milliseconds, or 0 when `to` is not later. The seconds and the sub-second rest are
// converted apart so that the overflow check is exact: 1.5 s gives 1000 + 500 = 1500.
std::uint64_t whole_millis(TimePoint from, TimePoint to) {
  if (to <= from) return 0;
  const auto elapsed = to - from;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count();
  const auto secs = static_cast<std::uint64_t>(seconds.count());
  if (secs > kU64Max / 1000) return kU64Max;
  return secs * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}

// The slot's rate state at its share of the budget, as after a start.
void reset_to_share(host::RateSlot& slot, std::uint32_t budget, TimePoint now) {
  const std::uint32_t rate = share_of(budget, slot.share);
  slot.last_tick = now;
  slot.last_loss_cut.reset();
  slot.max = slot.cap = slot.target = rate;
  // A zero estimate means the first bandwidth report after a reset can never count as falling.
  slot.estimate = 0;
}

void ask_key_frame(const host::RateSlot& slot) {
  if (slot.pipeline) slot.pipeline->keyframe->store(true);
}

void apply_bandwidth(host::RateSlot& slot, std::uint32_t bitrate) {
  const std::uint32_t est = part_of(bitrate, slot.share);
  const std::uint32_t previous = std::exchange(slot.estimate, est);
  const std::uint64_t congested_below = std::uint64_t{slot.measured} * 95 / 100;
  // The cap drops only for a slot's part of an estimate that fell and is under 95 % of the last
  // measured rate. With 2,000,000 measured, a part falling from 3,000,000 to 1,500,000 sets the
  // cap to 90 % of it, 1,350,000 (if `max` is above that), and the target follows it down. Any
  // other estimate restores `max`.
  if (est < previous && est < congested_below) {
    slot.cap = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{est} * 90 / 100), kFloorBitrate,
                                         std::max(slot.max, kFloorBitrate));
    slot.target = std::min(slot.target, slot.cap);
  } else {
    slot.cap = slot.max;
  }
  set_viewer_bitrate(slot);
}

void apply_loss(host::RateSlot& slot, std::uint8_t fraction, TimePoint now) {
  if (fraction >= kLossThreshold) {
    // A clock reading before the last cut counts as not due, so at most one cut goes through per
    // second.
    const bool due = !slot.last_loss_cut || (now >= *slot.last_loss_cut && now - *slot.last_loss_cut >= std::chrono::seconds(1));
    if (due) {
      const auto cut = static_cast<std::uint32_t>(std::uint64_t{slot.target} * 70 / 100);
      // 1,000,000 becomes 700,000; 250,000 would become 175,000 and stops at the floor instead.
      slot.target = cut <= kFloorBitrate ? kFloorBitrate : cut;
      slot.last_loss_cut = now;
    }
  }
  set_viewer_bitrate(slot);
}

}  // namespace

std::string feedback_text(const Feedback& feedback) {
  if (std::holds_alternative<Keyframe>(feedback)) return "Keyframe";
  if (const auto* bandwidth = std::get_if<Bandwidth>(&feedback)) return fmt::format("Bandwidth({})", bandwidth->bitrate);
  return fmt::format("Loss({})", std::get<Loss>(feedback).fraction);
}

std::uint32_t profile_fps(std::uint32_t target) {
  if (target >= 1'500'000) return 60;
  if (target >= 600'000) return 30;
  return 15;
}

std::uint32_t share_of(std::uint32_t budget, std::uint64_t share) {
  const std::uint32_t rate = part_of(budget, share);
  return rate <= kFloorBitrate ? kFloorBitrate : rate;
}

void min_over_viewers(media::StreamSettings& settings) {
  if (settings.viewers.empty()) return;
  std::uint32_t bitrate = kU32Max;
  std::uint32_t fps = kU32Max;
  for (const auto& [id, rate] : settings.viewers) {
    bitrate = std::min(bitrate, rate.bitrate);
    fps = std::min(fps, rate.fps);
  }
  settings.bitrate.store(bitrate, std::memory_order_relaxed);
  settings.fps.store(std::min(fps, media::kMaxFps), std::memory_order_relaxed);
}

void set_viewer_bitrate(const host::RateSlot& slot) {
  if (!slot.pipeline) return;
  media::StreamSettings& settings = *slot.pipeline->settings;
  // Assigning replaces the viewer's earlier entry, so each viewer counts once in the minimums.
  const media::ViewerRate rate{slot.target, profile_fps(slot.target)};
  std::lock_guard lock(settings.mutex);
  settings.viewers[slot.viewer_id] = rate;
  min_over_viewers(settings);
}

void remove_viewer(media::StreamSettings& settings, std::uint64_t viewer_id) {
  std::lock_guard lock(settings.mutex);
  settings.viewers.erase(viewer_id);
  min_over_viewers(settings);
}

void split_budget_by_area(std::span<host::RateSlot> slots, std::span<const media::DisplayOutput> screens,
                          std::uint32_t budget, TimePoint now) {
  const std::size_t n = std::min(slots.size(), screens.size());
  auto area = [&](std::size_t i) { return std::uint64_t{screens[i].width} * screens[i].height; };
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (slots[i].active()) sum += area(i);
  // With no active area the sum becomes 1 to avoid dividing by zero. Every active share then comes
  // out 0, and share_of lifts it to the floor.
  if (sum == 0) sum = 1;
  for (std::size_t i = 0; i < n; ++i) {
    host::RateSlot& slot = slots[i];
    if (!slot.active()) continue;
    // Truncated millionths: 1920x1080 beside 1280x720 get 692,307 and 307,692, just under a whole.
    // Of a 3,000,000 budget they run at 2,076,921 and 923,076.
    slot.share = area(i) * kWholeShare / sum;
    reset_to_share(slot, budget, now);
    ask_key_frame(slot);
    set_viewer_bitrate(slot);
  }
}

void activate(std::span<host::RateSlot> slots, std::uint32_t budget, std::span<const std::uint64_t> track_bytes,
              TimePoint now) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    host::RateSlot& slot = slots[i];
    if (!slot.active()) continue;
    reset_to_share(slot, budget, now);
    // The baseline starts at the current count, so the first tick measures only bytes sent after
    // this. `measured` at 0 keeps the first estimate from looking congested.
    slot.bytes_at_last_tick = i < track_bytes.size() ? track_bytes[i] : 0;
    slot.measured = 0;
    ask_key_frame(slot);
    set_viewer_bitrate(slot);
  }
}

void tick(host::RateSlot& slot, std::uint64_t bytes_now, TimePoint now) {
  if (!slot.active()) return;
  const std::uint64_t sent = bytes_now - slot.bytes_at_last_tick;  // wraps, as the counter may
  // Bytes become bits. From 2^29 bytes on, times 8 would pass 32 bits, so the rate saturates.
  slot.measured = sent >= kMeasureOverflow ? kU32Max : static_cast<std::uint32_t>(sent * 8);
  slot.bytes_at_last_tick = bytes_now;
  const std::uint64_t elapsed = whole_millis(*slot.last_tick, now);
  slot.last_tick = now;
  const std::uint64_t target = slot.target;
  std::uint64_t product = kU64Max;
  // Growth is target * 8 * ms / 100,000, which is 8 % per second: 1,000,000 after 1000 ms gains
  // 80,000. An overflowing product saturates. The sum then stops at the 32-bit maximum and at the
  // cap, which also brings a target above a lowered cap down.
  if (elapsed == 0 || target * 8 <= kU64Max / elapsed) product = target * 8 * elapsed;
  const std::uint64_t grown = std::min<std::uint64_t>(target + product / 100'000, kU32Max);
  slot.target = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, slot.cap));
  set_viewer_bitrate(slot);
}

bool apply_feedback(std::span<host::RateSlot> slots, std::uint64_t index, const Feedback& feedback, TimePoint now) {
  if (const auto* bandwidth = std::get_if<Bandwidth>(&feedback)) {
    // The estimate is for the whole connection, so every active slot takes it, whatever `index`
    // is.
    bool any = false;
    for (host::RateSlot& slot : slots) {
      if (!slot.active()) continue;
      apply_bandwidth(slot, bandwidth->bitrate);
      any = true;
    }
    return any;
  }
  if (index >= slots.size() || !slots[index].active()) return false;
  host::RateSlot& slot = slots[index];
  if (const auto* loss = std::get_if<Loss>(&feedback)) {
    apply_loss(slot, loss->fraction, now);
  } else {
    ask_key_frame(slot);
    set_viewer_bitrate(slot);
  }
  return true;
}

}  // namespace zelk::quality
