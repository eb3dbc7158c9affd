#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) and runs each
# for a bounded time over its seed corpus fuzz/corpus/<name>/ (the part of the
# name before "_fuzz"). New inputs go to build/<tree>/corpus/<name>/, so the
# checked-in seeds stay as they are; a crashing input is kept as
# build/<tree>/artifacts/<target>-crash-... and the script exits non-zero.
#
#   scripts/fuzz.sh [extra cmake configure arguments]
#   FUZZ_TOTAL_SECONDS=120  time for all targets together, shared evenly
#   FUZZ_SECONDS=30         time per target (overrides the total)
#   FUZZ_PRESET=fuzz        the tree: "sanitize" (default: the targets share the
#                           libraries of the sanitizer tests) or "fuzz" (optimised)
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${FUZZ_PRESET:-sanitize}"
build="build/$preset"

targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

# Each target gets at least a few seconds, however many there are.
if [ -n "${FUZZ_SECONDS:-}" ]; then
  seconds="$FUZZ_SECONDS"
else
  seconds=$(( ${FUZZ_TOTAL_SECONDS:-120} / ${#targets[@]} ))
  if [ "$seconds" -lt 5 ]; then seconds=5; fi
fi

cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
for target in "${targets[@]}"; do
  name="${target%_fuzz}"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts"
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  if [ -f "fuzz/$target.dict" ]; then
    args+=(-dict="fuzz/$target.dict")
  fi
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" "${args[@]}" "$corpus" "fuzz/corpus/$name"; then
    echo "== $target FAILED: see $build/artifacts/" >&2
    status=1
  fi
done
exit "$status"
