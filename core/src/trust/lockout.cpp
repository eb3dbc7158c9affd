#include "trust/lockout.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zelk::lockout {
namespace {

// A failure is old once the whole window has passed since it; one that lies
// after `now` (a clock reading earlier than the failure) counts as recent.
bool is_old(Instant failure, Instant now) { return now - failure >= kWindow; }

}  // namespace

bool record_failure(LoginLockout& lockout, std::string_view id, Instant now) {
  // An ID's failures are forgotten together, only when every one is old: the
  // latest failure keeps the earlier ones counting.
  std::erase_if(lockout.failures_by_id, [now](const auto& entry) {
    return std::ranges::all_of(entry.second, [now](Instant t) { return is_old(t, now); });
  });

  // The global list forgets each failure on its own.
  std::erase_if(lockout.global_failures, [now](Instant t) { return is_old(t, now); });
  lockout.global_failures.push_back(now);
  if (lockout.global_failures.size() >= kFailuresGlobal) {
    lockout.global_lock_until = now + kLockDuration;
  }

  auto it = lockout.failures_by_id.find(id);
  if (it == lockout.failures_by_id.end()) {
    it = lockout.failures_by_id.emplace(std::string(id), std::vector<Instant>{}).first;
  }
  it->second.push_back(now);
  if (it->second.size() < kFailuresPerId) return false;
  lockout.lock_until_by_id.insert_or_assign(std::string(id), now + kLockDuration);
  return true;
}

void clear_failures(LoginLockout& lockout, std::string_view id) {
  if (auto it = lockout.failures_by_id.find(id); it != lockout.failures_by_id.end()) {
    lockout.failures_by_id.erase(it);
  }
  if (auto it = lockout.lock_until_by_id.find(id); it != lockout.lock_until_by_id.end()) {
    lockout.lock_until_by_id.erase(it);
  }
}

std::optional<Duration> lock_remaining(LoginLockout& lockout, std::string_view id, Instant now) {
  const auto it = lockout.lock_until_by_id.find(id);
  if (it == lockout.lock_until_by_id.end()) return std::nullopt;
  if (now < it->second) return it->second - now;
  lockout.lock_until_by_id.erase(it);
  if (auto failures = lockout.failures_by_id.find(id); failures != lockout.failures_by_id.end()) {
    lockout.failures_by_id.erase(failures);
  }
  return std::nullopt;
}

bool global_lock_in_force(LoginLockout& lockout, Instant now) {
  if (!lockout.global_lock_until) return false;
  if (now < *lockout.global_lock_until) return true;
  lockout.global_lock_until.reset();
  lockout.global_failures.clear();
  return false;
}

std::uint64_t whole_minutes(std::uint64_t seconds) {
  return seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
}

std::string id_locked_text(std::string_view shown_id, std::uint64_t seconds) {
  return fmt::format("five wrong passwords from {}. That ID is locked out for {} minutes",
                     shown_id, whole_minutes(seconds));
}

std::string pc_locked_text(std::uint64_t seconds) {
  return fmt::format("too many wrong passwords. That PC is locked for {} minutes",
                     whole_minutes(seconds));
}

}  // namespace zelk::lockout
