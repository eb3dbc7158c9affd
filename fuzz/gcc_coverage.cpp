// Coverage feedback for libFuzzer when the code is built by g++.
//
// g++ has no -fsanitize=fuzzer; it instruments with -fsanitize-coverage=
// trace-pc,trace-cmp instead. libFuzzer understands the comparison hooks but
// refuses trace-pc, so the link wraps __sanitizer_cov_trace_pc to the
// function below, which counts edges (this block after the previous one, as
// AFL does) in libFuzzer's extra-counters section. This file itself must be
// built without coverage hooks.
#include <cstdint>

namespace {

constexpr std::uintptr_t kCounters = 1u << 16;

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t counters[kCounters];

thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" {

__attribute__((no_sanitize("address", "undefined"))) void __wrap___sanitizer_cov_trace_pc() {
  auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  block = ((block ^ (block >> 16)) * 0x9E3779B97F4A7C15ull) >> 40;
  std::uint8_t& counter = counters[(block ^ previous_block) & (kCounters - 1)];
  counter = static_cast<std::uint8_t>(counter + 1);
  previous_block = block >> 1;
}

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
__attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
