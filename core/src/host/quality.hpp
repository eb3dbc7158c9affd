// Rate control: a viewer's budget divided over its watched screens by area,
// each screen's target moved by what the viewer reports (its bandwidth
// estimate, packet loss, key-frame requests) and by a one-second tick, and
// each pipeline encoding at the smallest rate any of its viewers asks for.
// Unsigned integer arithmetic throughout, products in 64 bits.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "host/pipeline.hpp"
#include "media/display.hpp"
#include "media/stream.hpp"

namespace zelk::quality {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t kFloorBitrate = 200'000;
inline constexpr std::uint64_t kWholeShare = 1'000'000;
// A receiver report losing this many 256ths of the packets or more cuts the target.
inline constexpr std::uint8_t kLossThreshold = 13;

// One item of viewer feedback for one screen index.
struct Keyframe {
  friend bool operator==(const Keyframe&, const Keyframe&) = default;
};
struct Bandwidth {
  std::uint32_t bitrate = 0;  // the viewer's estimate for the whole connection, bit/s
  friend bool operator==(const Bandwidth&, const Bandwidth&) = default;
};
struct Loss {
  std::uint8_t fraction = 0;  // in 256ths
  friend bool operator==(const Loss&, const Loss&) = default;
};
using Feedback = std::variant<Keyframe, Bandwidth, Loss>;

// "Keyframe", "Bandwidth(1000000)", "Loss(13)".
std::string feedback_text(const Feedback& feedback);

// 60, 30 or 15 frames per second for a target bit rate.
std::uint32_t profile_fps(std::uint32_t target);

// The bit rate of `share` millionths of `budget`, at least the floor.
std::uint32_t share_of(std::uint32_t budget, std::uint64_t share);

// Stores the slot's (target, frame rate) under its viewer id in its
// pipeline's settings and recomputes the minimums. Nothing for an inactive slot.
void set_viewer_bitrate(const host::RateSlot& slot);
// With `settings.mutex` held: the minimums over the stored viewers (at most
// 60 frames per second); an empty map keeps the last values.
void min_over_viewers(media::StreamSettings& settings);
// Forgets the viewer's entry and recomputes the minimums.
void remove_viewer(media::StreamSettings& settings, std::uint64_t viewer_id);

// Divides `budget` over the active slots among the first
// min(slots, screens) by screen area, resets their rate state and asks each
// watched pipeline for a key frame.
void split_budget_by_area(std::span<host::RateSlot> slots, std::span<const media::DisplayOutput> screens,
                          std::uint32_t budget, TimePoint now);

// Every active slot back to its share of `budget`, as a streaming loop starts;
// `track_bytes[i]` is screen track i's byte count (missing counts as 0).
void activate(std::span<host::RateSlot> slots, std::uint32_t budget, std::span<const std::uint64_t> track_bytes,
              TimePoint now);

// The one-second tick of one active slot: the rate measured from the byte
// count, and 8 % growth per elapsed second up to the cap.
void tick(host::RateSlot& slot, std::uint64_t bytes_now, TimePoint now);

// Applies one feedback item of screen `index`: a bandwidth estimate to every
// active slot, loss and key-frame requests to slot `index` only. False when
// the item concerned no active slot and nothing was applied.
bool apply_feedback(std::span<host::RateSlot> slots, std::uint64_t index, const Feedback& feedback, TimePoint now);

}  // namespace zelk::quality
