// Ours and a reference measured in the same run, in alternating rounds, so
// that a change of load on the machine hits both alike: each round runs
// both, and which goes first alternates from round to round (neither always
// finds the other's warm cache or follows its load). The ratio printed is
// the median of the rounds' own ratios, ours over the reference's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace zelk::bench {

// The median of `values`; 0 when there are none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Seconds since `start` on the steady clock.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `work` (which returns false when it failed) and gives its time in
// seconds, or nothing when it failed.
template <class Work>
std::optional<double> timed(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  if (!std::forward<Work>(work)()) return std::nullopt;
  return seconds_since(start);
}

// One benchmark's pairs of times, ours and the reference's, one pair a round.
class Rounds {
 public:
  enum class Unit { Microseconds, Milliseconds };

  // `reference` names the reference in the counters: `<reference>_ms` its
  // median time, `x_<reference>` the ratio.
  explicit Rounds(std::string reference, Unit unit = Unit::Milliseconds)
      : name_(std::move(reference)), unit_(unit) {}

  // One round: `ours` and `reference`, each a callable giving its time in
  // seconds or nothing when it failed, in this round's order. False (and
  // nothing recorded) when either failed.
  template <class Ours, class Reference>
  bool run(Ours&& ours, Reference&& reference) {
    std::optional<double> a;
    std::optional<double> b;
    if (ours_.size() % 2 == 0) {
      a = ours();
      if (a) b = reference();
    } else {
      b = reference();
      if (b) a = ours();
    }
    if (!a || !b) return false;
    record(*a, *b);
    return true;
  }

  void record(double ours_s, double reference_s) {
    ours_.push_back(ours_s);
    theirs_.push_back(reference_s);
  }

  // Ours and the reference's times so far, in seconds, round by round.
  const std::vector<double>& ours() const { return ours_; }
  const std::vector<double>& reference() const { return theirs_; }
  // The last round's time of ours, in seconds (for a manual-time benchmark).
  double last() const { return ours_.empty() ? 0 : ours_.back(); }

  // Sets the counters: ours' median time (`ms` or `us`, after `<ours>_`
  // when named), the reference's (`<reference>_ms` or `_us`) and the median
  // of the rounds' ratios (`x_<reference>`).
  void report(benchmark::State& state, const std::string& ours = "") const {
    const double scale = unit_ == Unit::Microseconds ? 1e6 : 1e3;
    const std::string unit = unit_ == Unit::Microseconds ? "us" : "ms";
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours_.size(); ++i)
      if (theirs_[i] > 0) ratios.push_back(ours_[i] / theirs_[i]);
    state.counters[ours.empty() ? unit : ours + "_" + unit] = median(ours_) * scale;
    state.counters[name_ + "_" + unit] = median(theirs_) * scale;
    state.counters["x_" + name_] = median(ratios);
  }

 private:
  std::string name_;
  Unit unit_;
  std::vector<double> ours_;
  std::vector<double> theirs_;
};

}  // namespace zelk::bench
