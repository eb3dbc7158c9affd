#!/usr/bin/env bash
# Runs two stages at once: the first in the background with its output kept
# in a file, the second in the foreground. When both have ended, the first
# one's output follows the second's. Fails when either failed.
#
#   scripts/alongside.sh LOG FIRST... -- SECOND...
#
# CI runs the Wine tests, which mostly wait on Wine, beside the plain build,
# which keeps both processors busy.
set -uo pipefail
log="$1"
shift
first=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  first+=("$1")
  shift
done
if [ "$#" -eq 0 ] || [ "${#first[@]}" -eq 0 ]; then
  echo "usage: scripts/alongside.sh LOG FIRST... -- SECOND..." >&2
  exit 2
fi
shift
mkdir -p "$(dirname "$log")"
"${first[@]}" >"$log" 2>&1 &
background=$!
"$@"
foreground=$?
wait "$background"
background=$?
cat "$log"
if [ "$foreground" -ne 0 ] || [ "$background" -ne 0 ]; then
  exit 1
fi
