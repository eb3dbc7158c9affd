#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, the way CI does: a fresh Wine
# prefix inside the build folder, Wine's crash dialog off (it would hang the
# run), one persistent wineserver for the whole run, Wine's own system
# processes started before CTest (they would otherwise inherit its output and
# keep it waiting), and the wineserver ended at the end.
#
#   scripts/wine-tests.sh [build folder] [ctest arguments...]
#
# The suite runs without a display. The tests that need one then run a
# second time on a private Xvfb, in a Wine virtual desktop (title bars and a
# tray, as on a Windows desktop); without Xvfb that pass is skipped with a
# line that says so.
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

xvfb_pid=""
stop() {
  # Wine goes before its X server, or it reports the broken connection.
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap stop EXIT

wine wineboot --init </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p
wine wineboot </dev/null >/dev/null 2>&1

# On a loaded two-core machine Wine now and then loses a test process at
# start-up (no output, a fraction of a second) or starves a death test; a
# failed test gets one more try, so only a fault that repeats fails the run.
ctest --test-dir "$build" --output-on-failure --repeat until-pass:2 -j "${WINE_TEST_JOBS:-$(nproc)}" "$@"

# The tests that need a display (they skip without one): the windows of the
# built executable, input injection and the hooks, the clipboard, the ghost
# pointer and the GDI capturer.
window_tests='^(Win32Desktop\.(TheBuiltExecutableShows|EnterPresses)|InputWindows\.|GhostWindows\.|CaptureGdiWindows\.)'
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "wine-tests: Xvfb is not installed, so the window tests were skipped (scripts/install-deps.sh installs it)"
  exit 0
fi
wineserver -k >/dev/null 2>&1 || true
wineserver -w
# Xvfb picks a free display number and writes it once it takes connections.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$job/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 600); do
  if [ "$(wc -l <"$job/display")" -ge 1 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$(wc -l <"$job/display")" -lt 1 ]; then
  echo "wine-tests: Xvfb did not start, so the window tests could not run" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$job/display")"
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d shell /f </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /t REG_SZ /d 1280x800 /f </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p
wine wineboot </dev/null >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure -R "$window_tests"
