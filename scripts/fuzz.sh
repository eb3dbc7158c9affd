#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) and runs each
# for a bounded time over its seed corpus fuzz/corpus/<name>/ (the part of the
# name before "_fuzz"). New inputs go to build/<tree>/corpus/<name>/, so the
# checked-in seeds stay as they are; a crashing input is kept as
# build/<tree>/artifacts/<target>-crash-... and the script exits non-zero.
#
#   scripts/fuzz.sh [extra cmake configure arguments]
#   FUZZ_TOTAL_SECONDS=120  fuzzing time of all targets together, shared evenly;
#                           as many targets run at once as there are processors,
#                           each printing its output when it ends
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

# One target's run; its output goes to its log, printed when it ends.
fuzz_one() {
  local target="$1" name="${1%_fuzz}"
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  if [ -f "fuzz/$target.dict" ]; then
    args+=(-dict="fuzz/$target.dict")
  fi
  "$build/fuzz/$target" "${args[@]}" "$corpus" "fuzz/corpus/$name" >"$logs/$target.log" 2>&1
}

logs="$build/fuzz-logs"
rm -rf "$logs"
mkdir -p "$logs"
slots="$(nproc)"
declare -A running=()
status=0
# Waits for one running target, prints its log and how it ended.
reap() {
  local pid target
  wait -n -p pid "${!running[@]}" && result=0 || result=$?
  target="${running[$pid]}"
  unset "running[$pid]"
  echo "== $target: ${seconds}s"
  cat "$logs/$target.log"
  if [ "$result" -ne 0 ]; then
    echo "== $target FAILED: see $build/artifacts/" >&2
    status=1
  fi
}
for target in "${targets[@]}"; do
  if [ "${#running[@]}" -ge "$slots" ]; then reap; fi
  fuzz_one "$target" &
  running[$!]="$target"
done
while [ "${#running[@]}" -gt 0 ]; do reap; done
exit "$status"
