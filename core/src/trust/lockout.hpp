// Bounds online guessing of the unattended password: five failed logins from
// one device ID lock that ID for 30 minutes, twenty from all IDs together
// within 30 minutes lock every password login for 30 minutes.
//
// All times are monotonic instants (`runtime::Clock::now_mono`), read once by
// the caller and passed in; nothing here survives a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::lockout {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::chrono::seconds kWindow{1800};
inline constexpr std::chrono::seconds kLockDuration{1800};
inline constexpr std::size_t kFailuresPerId = 5;
inline constexpr std::size_t kFailuresGlobal = 20;

// Owned by the engine task alone for the engine's whole life; no lock.
struct LoginLockout {
  std::vector<Instant> global_failures;  // in the order recorded
  std::optional<Instant> global_lock_until;
  std::map<std::string, std::vector<Instant>, std::less<>> failures_by_id;
  std::map<std::string, Instant, std::less<>> lock_until_by_id;
};

// Records one failed login of `id`; true when that ID is locked after it.
bool record_failure(LoginLockout& lockout, std::string_view id, Instant now);

// Forgets the ID's failures and its lock after a successful login; the global
// failures and the global lock stay.
void clear_failures(LoginLockout& lockout, std::string_view id);

// The time left of the ID's lock, or nothing. A lock that has run out is
// removed with the ID's failures, so its next failure counts as the first.
std::optional<Duration> lock_remaining(LoginLockout& lockout, std::string_view id, Instant now);

// Whether the global lock is in force. Once it has run out it is cleared
// together with the global failures.
bool global_lock_in_force(LoginLockout& lockout, Instant now);

// Whole minutes for a lock time in seconds, a started minute counting as a
// full one (1800 gives 30, 1801 gives 31).
std::uint64_t whole_minutes(std::uint64_t seconds);

// "five wrong passwords from {id}. That ID is locked out for {n} minutes",
// with the ID as it is shown to the user.
std::string id_locked_text(std::string_view shown_id, std::uint64_t seconds);

// "too many wrong passwords. That PC is locked for {n} minutes"
std::string pc_locked_text(std::uint64_t seconds);

}  // namespace zelk::lockout
