#!/usr/bin/env bash
# `make test` under CI. The unit tests run in a tree built with
# AddressSanitizer and UndefinedBehaviorSanitizer, in a few shards; the fuzz
# targets, built in that tree, share FUZZ_TOTAL_SECONDS; the plain tree builds
# and runs only the end-to-end tests of GStreamer, Chromium and the built
# executable (under the sanitizers the libraries and child processes they
# drive report leaks that are not ours); the Windows build has its imports
# checked and its tests run under Wine. A compiler warning fails every tree.
#
# The tests leave part of the processors idle (the end-to-end tests wait on
# real time), so the next tree is built meanwhile, in the background at idle
# priority: it takes only the processor time the tests leave. Its
# output is printed once it is done. Every stage prints its duration.
#
#   JOBS, TEST_JOBS, FUZZ_TARGETS, FUZZ_TOTAL_SECONDS as in the Makefile
set -uo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
test_jobs="${TEST_JOBS:-$jobs}"
stage=scripts/stage.sh
logs=build/ci-logs
mkdir -p "$logs"
warnings=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

# The fuzz targets, as the Makefile lists them.
read -r -a targets <<<"${FUZZ_TARGETS:?the Makefile passes FUZZ_TARGETS}"

background_pid=""
background_log=""
# A failed stage ends the background build with it (its own process group).
trap 'if [ -n "$background_pid" ]; then kill -- "-$background_pid" "$background_pid" 2>/dev/null; fi' EXIT

# background NAME COMMAND...: one stage in the background, at idle priority.
background() {
  background_log="$logs/$(echo "$1" | tr ' ' '-').log"
  local name="$1"
  shift
  setsid chrt --idle 0 "$stage" "$name (beside the tests)" "$@" >"$background_log" 2>&1 &
  background_pid=$!
}

# Waits for the background stage and prints its output; fails as it failed.
join_background() {
  wait "$background_pid"
  local status=$?
  background_pid=""
  cat "$background_log"
  return "$status"
}

fail() {
  echo "CI failed at: $1"
  exit 1
}

cmake --preset sanitize "${warnings[@]}" >/dev/null || fail "configuring the sanitizer tree"
"$stage" "sanitizer build" cmake --build --preset sanitize -j "$jobs" --target zelk_tests "${targets[@]}" ||
  fail "sanitizer build"

# The benchmarks are left for later: the plain run waits for this build, and
# nothing waits for them.
background "plain build" sh -c "cmake --preset default ${warnings[*]} -DZELK_E2E_ONLY=ON >/dev/null &&
  cmake --build --preset default -j $jobs --target zelk_tests zelk-run-local"
"$stage" "sanitizer run" ctest --preset sanitize -j "$test_jobs" || fail "sanitizer run"
"$stage" "fuzzing" env FUZZ_TOTAL_SECONDS="${FUZZ_TOTAL_SECONDS:-120}" scripts/fuzz.sh || fail "fuzzing"
join_background || fail "plain build"

# Without the Windows libraries (scripts/windows-libs.sh) the Windows stages
# are skipped with one line saying how to build them.
libs="$(scripts/windows-libs.sh)" || fail "finding the Windows libraries"
if [ -n "$libs" ]; then
  # At -O1: a third less compile time than the preset's -O2, and the same
  # imports for the check (compared when this was chosen).
  background "Windows build" sh -c "cmake --preset windows -DZELK_WINDOWS_LIBS='$libs' ${warnings[*]} \\
    '-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG' >/dev/null &&
    cmake --build --preset windows -j $jobs --target zelk-remote zelk_tests"
fi
# The benchmarks are compiled, so that they keep compiling, beside the last
# stage at idle priority, on whatever processor time that stage leaves.
bench_build=(cmake --build --preset default -j "$jobs" --target zelk_bench)
if [ -z "$libs" ]; then
  background "benchmark build" "${bench_build[@]}"
fi
"$stage" "plain run" ctest --preset default -j "$test_jobs" || fail "plain run"
if [ -n "$libs" ]; then
  join_background || fail "Windows build"
  background "benchmark build" "${bench_build[@]}"
  "$stage" "Windows imports and Wine run" sh -c 'scripts/check-imports.sh build/windows/app/zelk-remote.exe build/windows/tests/zelk_tests.exe &&
    scripts/wine-tests.sh build/windows' || fail "Windows imports and Wine run"
fi
join_background || fail "benchmark build"
echo "CI passed"
