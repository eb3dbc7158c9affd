#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, the way CI does: a fresh Wine
# prefix inside the build folder, Wine's crash dialog off (it would hang the
# run), one persistent wineserver for the whole run, Wine's own system
# processes started before CTest (they would otherwise inherit its output and
# keep it waiting), and the wineserver ended at the end.
#
#   scripts/wine-tests.sh [build folder] [ctest arguments...]
#
# No test opens a window yet, so no X server is started; window tests will
# run inside xvfb-run.
set -euo pipefail

build="$(cd "${1:-build/windows}" && pwd)"
shift || true
job="$build/wine"

rm -rf "$job"
mkdir -p "$job/home" "$job/cache" "$job/config" "$job/data"

# Everything Wine writes stays in the build folder: the prefix, menu entries
# (off), caches.
export WINEPREFIX="$job/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
export HOME="$job/home"
export XDG_CACHE_HOME="$job/cache" XDG_CONFIG_HOME="$job/config" XDG_DATA_HOME="$job/data"
unset DISPLAY WAYLAND_DISPLAY

stop_wineserver() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT

wine wineboot --init </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p
wine wineboot </dev/null >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure -j "${WINE_TEST_JOBS:-$(nproc)}" "$@"
