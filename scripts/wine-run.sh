#!/bin/sh
# CTest's emulator for the Windows build: runs one test program under Wine
# with its output going through a file rather than straight into CTest's pipe.
# The first program that needs the desktop window starts Wine's explorer.exe,
# which inherits that program's output and outlives it; CTest, waiting for the
# pipe to close, would hold the finished test until the test's time limit or
# until every other test was over.
out="$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")" || exit 1
wine "$@" >"$out" 2>&1 </dev/null &
child=$!
trap 'kill "$child" 2>/dev/null' HUP INT TERM
wait "$child"
status=$?
cat "$out"
rm -f "$out"
exit "$status"
